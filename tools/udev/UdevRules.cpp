// SPDX-License-Identifier: Apache-2.0
#include "UdevRules.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace qv::udev {

// Present is set even for empty text, so a readable empty file counts as installed with no IDs.
TUdevRules ParseUdevRules(const std::string& AText) {
    TUdevRules rules;
    rules.Present = true;
    // Matches ATTR or ATTRS, with idVendor before idProduct on the same line, each as four hex
    // digits; the other order is not matched.
    static const std::regex idRule(
        R"re(ATTRS?\{idVendor\}=="([0-9A-Fa-f]{4})".*ATTRS?\{idProduct\}=="([0-9A-Fa-f]{4})")re");
    std::istringstream in(AText);
    std::string line;
    while (std::getline(in, line)) {
        const size_t text = line.find_first_not_of(" \t");
        // Only lines whose first non-blank character is '#' count as comments; text after a '#'
        // later in a line is still searched.
        if (text == std::string::npos || line[text] == '#') continue;
        std::smatch m;
        // regex_search takes the first pair on a line, so each line adds at most one ID, and
        // repeats collapse in the set.
        if (std::regex_search(line, m, idRule))
            rules.Ids.insert({static_cast<std::uint16_t>(std::stoul(m[1].str(), nullptr, 16)),
                              static_cast<std::uint16_t>(std::stoul(m[2].str(), nullptr, 16))});
        // The probe counts only when both words stand on the same non-comment line.
        if (line.find("IMPORT{program}") != std::string::npos && line.find("qvsensor-probe") != std::string::npos)
            rules.Probe = true;
    }
    return rules;
}

TUdevRules ReadUdevRules(const std::string& APath) {
    std::ifstream in(APath);
    // An unreadable file gives default rules with Present false.
    if (!in) return {};
    return ParseUdevRules(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

const char* UdevRuleName(TUdevRule ARule) {
    switch (ARule) {
        case TUdevRule::IdList: return "id-list";
        case TUdevRule::Local: return "local";
        case TUdevRule::DescriptorProbe: return "descriptor-probe";
        case TUdevRule::None: break;
    }
    return "none";
}

TUdevRuleAnswer UdevRuleFor(const usb_candidate& ADevice, const TUdevSetup& ASetup) {
    const TUdevRules& package = ASetup.Package;
    // The ID list is checked first, so a device named by both the package and a local rule is
    // reported as IdList.
    if (package.Present && package.Ids.contains(ADevice.id))
        return {TUdevRule::IdList, "the ID-list rule of " + ASetup.PackageFile + " tags it for uaccess"};
    if (ASetup.Local.Present && ASetup.Local.Ids.contains(ADevice.id))
        return {TUdevRule::Local, "a rule of " + ASetup.LocalFile + " names its ID"};
    if (package.Present && package.Probe && ADevice.shape) {
        // The check relies on the words Judge in OsDescriptorProbe.cpp writes into Why when the
        // sensor's class is found.
        const bool byDescriptors =
            ADevice.taken && ADevice.why.find("descriptors name the sensor's") != std::string::npos;
        if (byDescriptors)
            return {TUdevRule::DescriptorProbe, "the descriptor probe rule of " + ASetup.PackageFile +
                                                    " finds the sensor's class in its OS descriptors and tags it for uaccess"};
        // With the device not taken and may_open false, the probe rule is reported as the only one
        // that could apply.
        if (!ADevice.taken && !ADevice.may_open)
            return {TUdevRule::DescriptorProbe, "only the descriptor probe rule of " + ASetup.PackageFile +
                                                    " can apply: it tags the device if its OS descriptors name the "
                                                    "sensor's class"};
        // Not taken while may_open is true: the probe rule applies to it but does not tag it.
        if (!ADevice.taken)
            return {TUdevRule::None, "the descriptor probe rule of " + ASetup.PackageFile +
                                         " runs on it, but its OS descriptors do not name the sensor's class"};
    }
    // Taken devices not matched by descriptors, and devices without the shape, end up here.
    if (!package.Present) return {TUdevRule::None, "the sensor's udev rules are not installed (" + ASetup.PackageFile + ")"};
    std::string text = "no rule of " + ASetup.PackageFile + " names its ID";
    if (package.Ids.empty()) text += " (its ID list is empty)";
    if (!ADevice.shape) text += ", and it has not the sensor's shape for the descriptor probe";
    return {TUdevRule::None, text};
}

}  // namespace qv::udev
