#pragma once

#include <string_view>

namespace qb::agent {

// The agent's identity, fixed when the program is built. Every later step that needs the agent
// name, the version or the build version (lock name, log file, syslog tag, check-ins, events,
// metric names) reads them from the registry, which is preset from these.
inline constexpr std::string_view kName = "qb-docdb-query";
inline constexpr std::string_view kVersion = "1.8.283";
inline constexpr std::string_view kSynopsis =
    "Quorbit's DocumentDB query agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr std::string_view kConfigFile =
    "/etc/quorbit/qb-docdb-query.conf,/etc/quorbit/global.conf";
inline constexpr std::string_view kEnvPrefix = "QB";

// "# Built <time> with <toolchain> (static) at <revision>", written by the build.
extern const char* const kBuildVersion;

// The usage terms printed by --license (the project's LICENSE, embedded at build time).
std::string_view LicenseText();

}  // namespace qb::agent
