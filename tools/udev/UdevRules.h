// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What the sensor's udev rules do for a USB device, for `qvtool doctor`: the IDs a rules file tags,
/// whether it runs the descriptor probe, and which rule gives a device to the user at the machine.
///
/// Thread contract: thread-safe (pure functions over text and values).

#include <qvsensor/diagnostics.h>

#include <set>
#include <string>

namespace qv::udev {

/// What one rules file does for sensors.
struct TUdevRules {
    bool Present = false;  ///< the file was read
    std::set<usb_id> Ids;  ///< the IDs its rules match (idVendor and idProduct on one line)
    bool Probe = false;    ///< a rule imports what qvsensor-probe prints
};

/// Reads the rules of AText (comments and blank lines skipped); Present is set.
TUdevRules ParseUdevRules(const std::string& AText);
/// The rules of the file at APath; Present false when it cannot be read.
TUdevRules ReadUdevRules(const std::string& APath);

/// The package's rules and the local additions, with where they are.
struct TUdevSetup {
    std::string PackageFile;
    TUdevRules Package;
    std::string LocalFile;
    TUdevRules Local;
};

enum class TUdevRule {
    IdList,           ///< the package's ID-list rule names the device's ID
    Local,            ///< a local rule names it
    DescriptorProbe,  ///< the package's descriptor probe rule tags it (or is the only one that can)
    None,
};

/// "id-list", "local", "descriptor-probe", "none".
const char* UdevRuleName(TUdevRule ARule);

/// Which rule gives ADevice to the user at the machine, and why in words.
struct TUdevRuleAnswer {
    TUdevRule Rule = TUdevRule::None;
    std::string Text;
};
TUdevRuleAnswer UdevRuleFor(const usb_candidate& ADevice, const TUdevSetup& ASetup);

}  // namespace qv::udev
