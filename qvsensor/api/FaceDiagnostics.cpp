// SPDX-License-Identifier: Apache-2.0
// The USB diagnosis of the API: the discovery's candidates and ID lists under the API's names.
#include <qvsensor/diagnostics.h>

#include <cstdlib>

#include "qvsensor/transport/UsbDescriptors.h"
#include "qvsensor/usb/DeviceInterfaces.h"
#include "qvsensor/usb/UsbSensors.h"

namespace qv {
namespace {

// Converts the discovery's ID pair to the API's usb_id, taking first as the vendor and second as
// the product.
usb_id Face(const TUsbId& id) { return {id.first, id.second}; }

}  // namespace

usb_diagnosis diagnose_usb() {
    usb_diagnosis diagnosis;
    diagnosis.device_directory = DeviceDirectoryForPaths();
    TUsbIdSources sources = LoadUsbIds();
    usb_id_lists& lists = diagnosis.id_lists;
    lists.files = std::move(sources.Files);
    // Records only whether QV_USB_IDS is set, not what it holds.
    lists.environment = std::getenv("QV_USB_IDS") != nullptr;
    for (const TUsbId& id : sources.Ids.Ids) lists.ids.push_back(Face(id));
    lists.errors = std::move(sources.Ids.Errors);
    // Moves each scanned candidate field by field into the API's form, so the scan's strings are
    // emptied as they go.
    for (TUsbCandidate& found : ScanUsbDevices(true)) {
        usb_candidate c;
        c.path = std::move(found.Path);
        c.node = std::move(found.Node);
        c.id = Face(found.Id);
        c.product = std::move(found.Product);
        c.shape = found.Shape;
        c.taken = found.Taken;
        c.why = std::move(found.Why);
        c.may_open = found.MayOpen;
        diagnosis.devices.push_back(std::move(c));
    }
    return diagnosis;
}

// Rebuilds the discovery's pair so the text comes from the same formatter the discovery uses.
std::string usb_id_text(usb_id id) { return UsbIdText({id.vendor, id.product}); }

}  // namespace qv
