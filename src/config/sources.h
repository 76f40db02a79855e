#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_set.h"
#include "config/ssm_client.h"
#include "core/base/result.h"

// The readers of the option sources that lie outside the program: the environment, the JSON
// configuration files and the Parameter Store. Each reads one source; the registry (Config)
// decides when each runs and how they rank. They run on the start-up flow, like the registry.

namespace qb::config {

// Option assignments from "NAME=value" entries whose names begin with env_prefix and "_": the
// rest of the name up to the first "=", "_" turned into "-" and lower-cased. A later entry for
// the same option wins. Names that are no option are kept; the caller decides.
std::map<std::string, std::string> Normalize(std::string_view env_prefix,
                                             const std::vector<std::string>& environment);

// Reads one configuration file and assigns the options it names, as readJsonBuffer does. A file
// that cannot be opened is an error only when the option config-file carries a set mark (the
// user named the list); one that opens but cannot be read contributes nothing.
Status readFile(const std::string& path, OptionSet& options,
                std::map<std::string, std::string>* sources);

// Assigns the members of one JSON object to the options of those names that carry no set mark
// yet, each value in its default text form, and records "cfgfile" in *sources for every member
// applied or naming no option. The first value an option rejects ends the read with that
// option's error, which does not name the option.
Status readJsonBuffer(std::string_view text, OptionSet& options,
                      std::map<std::string, std::string>* sources);

// Fills *values with option name -> text from the Parameter Store paths in path_list
// (comma-separated, in order; earlier paths and earlier pages win). On a request error *values
// keeps what was read before it.
Status readParameterStore(SsmClient& client, std::string_view path_list,
                          std::map<std::string, std::string>* values);

}  // namespace qb::config
