// SPDX-License-Identifier: Apache-2.0
// qvtool doctor: why a USB sensor is or is not seen, and how to let this user open it.
#include <CLI/CLI.hpp>
#include <qvsensor/diagnostics.h>

#include <cstdint>
#include <memory>

#include "Commands.h"
#include "Rows.h"
#include "UdevRules.h"

#ifndef QV_UDEV_RULES_FILE
// Must stay a string literal: it is joined to neighbouring literals in the text report, and the
// same path is both read and printed.
#define QV_UDEV_RULES_FILE "/usr/lib/udev/rules.d/70-qvsensor.rules"
#endif

namespace qv::tool {
namespace {

// The per-device rule that FixFor suggests is appended here; the file is read on every run, so a
// rule added here changes the verdict the next time doctor runs.
constexpr char LOCAL_RULES_FILE[] = "/etc/udev/rules.d/70-qvsensor-local.rules";

struct TDoctorOptions {
    bool Json = false;
};

// Formats value as the first field of a USB id and keeps the first four characters, so vendor and
// product come out in the same form usb_id_text gives them.
std::string Hex4(std::uint16_t value) { return usb_id_text({value, 0}).substr(0, 4); }

/// The exact commands that let the logged-in user open the device.
std::string FixFor(const usb_candidate& device, udev::TUdevRule rule) {
    // Reload and re-trigger alone are offered when some rule already covers the device; the
    // descriptor probe rule counts only for a device the library took as a sensor.
    const std::string reload = "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb";
    if (rule == udev::TUdevRule::IdList || rule == udev::TUdevRule::Local ||
        (rule == udev::TUdevRule::DescriptorProbe && device.taken))
        return "a rule covers it; reload the rules and plug the sensor in again (uaccess opens it to the user "
               "at the machine, not over ssh): " + reload;
    // Otherwise a uaccess rule for this vendor and product pair is appended with tee -a, then the
    // rules are reloaded; each run of the command appends one more line.
    return "echo 'SUBSYSTEM==\"usb\", ATTR{idVendor}==\"" + Hex4(device.id.vendor) + "\", ATTR{idProduct}==\"" +
           Hex4(device.id.product) + "\", TAG+=\"uaccess\"' | sudo tee -a " + LOCAL_RULES_FILE + " && " + reload;
}

// One report row per candidate device; "fix" is present only when the user may not open it, and
// the text report relies on that key's presence.
nlohmann::ordered_json Describe(const usb_candidate& device, const udev::TUdevSetup& setup) {
    nlohmann::ordered_json row;
    row["path"] = device.path;
    row["id"] = usb_id_text(device.id);
    row["product"] = device.product;
    row["node"] = device.node;
    row["shape"] = device.shape;
    row["taken"] = device.taken;
    row["why"] = device.why;
    row["mayOpen"] = device.may_open;
    // The rule is decided against both the packaged and the local rules held in setup.
    const udev::TUdevRuleAnswer rule = udev::UdevRuleFor(device, setup);
    row["udevRule"] = udev::UdevRuleName(rule.Rule);
    row["udevRuleText"] = rule.Text;
    if (!device.may_open) row["fix"] = FixFor(device, rule.Rule);
    return row;
}

int RunDoctor(const TDoctorOptions& options, std::FILE* out) {
    const usb_diagnosis diagnosis = diagnose_usb();
    const usb_id_lists& ids = diagnosis.id_lists;
    // Order is packaged path, its parsed rules, local path, its parsed rules; both files are read
    // before any device is described.
    const udev::TUdevSetup setup{QV_UDEV_RULES_FILE, udev::ReadUdevRules(QV_UDEV_RULES_FILE), LOCAL_RULES_FILE,
                                 udev::ReadUdevRules(LOCAL_RULES_FILE)};
    // Only the packaged rules feed the summary section; the local rules affect only the per-device
    // verdicts.
    const udev::TUdevRules& rules = setup.Package;
    const bool rulesInstalled = rules.Present;
    std::vector<nlohmann::ordered_json> rows;
    for (const auto& device : diagnosis.devices) rows.push_back(Describe(device, setup));

    nlohmann::ordered_json lists = nlohmann::ordered_json::array();
    for (const auto& file : ids.files) lists.push_back(file);
    if (options.Json) {
        nlohmann::ordered_json all;
        all["schema"] = kJsonSchemaVersion;
        all["deviceDirectory"] = diagnosis.device_directory;
        all["idLists"] = lists;
        nlohmann::ordered_json idTexts = nlohmann::ordered_json::array();
        for (const auto& id : ids.ids) idTexts.push_back(usb_id_text(id));
        all["ids"] = idTexts;
        all["idErrors"] = ids.errors;
        // An empty string, not null, marks the packaged rules as missing in JSON.
        all["udevRules"] = rulesInstalled ? QV_UDEV_RULES_FILE : "";
        nlohmann::ordered_json ruleIds = nlohmann::ordered_json::array();
        for (const auto& id : rules.Ids) ruleIds.push_back(usb_id_text(id));
        all["udevRuleIds"] = ruleIds;
        all["udevProbe"] = rules.Probe;
        all["usbDevices"] = rows;
        return PrintJson(out, all) ? kExitSuccess : kExitFailure;
    }
    std::string text = "device directory: " + diagnosis.device_directory + "\n";
    text += "sensor ID lists: ";
    if (ids.files.empty()) text += "(no list file)";
    for (size_t i = 0; i < ids.files.size(); ++i) text += (i ? ", " : "") + ids.files[i];
    // The QV_USB_IDS environment variable is listed as one more source after the list files.
    text += ids.environment ? ", QV_USB_IDS\n" : "\n";
    text += "sensor IDs: ";
    // With no ids the loop below adds nothing, so this text stands alone on the line.
    if (ids.ids.empty()) text += "none (devices are taken only by their MS OS descriptors)";
    bool first = true;
    for (const auto& id : ids.ids) {
        text += (first ? "" : ", ") + usb_id_text(id);
        first = false;
    }
    text += "\n";
    for (const auto& error : ids.errors) text += "  bad entry: " + error + "\n";
    text += std::string("udev rules: ") + (rulesInstalled ? QV_UDEV_RULES_FILE : "not installed (" QV_UDEV_RULES_FILE ")") + "\n";
    if (rulesInstalled) {
        text += "  ID-list rule: ";
        if (rules.Ids.empty()) text += "its ID list is empty, so it tags no device";
        first = true;
        for (const auto& id : rules.Ids) {
            text += (first ? "" : ", ") + usb_id_text(id);
            first = false;
        }
        text += "\n  descriptor probe rule: ";
        text += rules.Probe ? "present (runs qvsensor-probe on devices with a vendor-specific interface)\n"
                            : "absent\n";
        // Neither an ID-list rule nor the probe rule means no device can be tagged by the packaged
        // file.
        if (rules.Ids.empty() && !rules.Probe) text += "  so these rules give no device to the user\n";
    }
    if (rows.empty()) text += "no USB device has the sensor's shape or is in the sensor ID list\n";
    for (const auto& row : rows) {
        text += "\n" + Cell(row, "path") + "  " + Cell(row, "id");
        if (!Cell(row, "product").empty()) text += "  \"" + Cell(row, "product") + "\"";
        // "taken" is always set by Describe, so get<bool> does not meet a missing key here.
        text += "\n  " + std::string(row["taken"].get<bool>() ? "taken as a sensor: " : "not taken: ") +
                Cell(row, "why") + "\n";
        text += "  udev: " + Cell(row, "udevRuleText") + "\n";
        if (row.contains("fix"))
            text += "  this user may not open " + Cell(row, "node") + "; to fix:\n    " + Cell(row, "fix") + "\n";
        else
            text += "  " + Cell(row, "node") + " may be opened\n";
    }
    // The exit status reflects only whether printing worked; devices that cannot be opened still
    // give success.
    return PrintText(out, text) ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddDoctorCommand(CLI::App& app, TCommandList& commands) {
    // Shared so that the flag binding and the run callback both keep the options alive after this
    // function returns.
    auto options = std::make_shared<TDoctorOptions>();
    CLI::App* command = app.add_subcommand(
        "doctor", "Say which USB devices look like sensors, whether each is taken and why, and how to allow access");
    command->add_flag("--json", options->Json, "Print one JSON object");
    // Doctor writes only to out; the error stream is ignored.
    commands.push_back({command, [options](std::FILE* out, std::FILE*) { return RunDoctor(*options, out); }});
}

}  // namespace qv::tool
