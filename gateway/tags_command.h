// fxgate tags: the tags of a configuration to and from spreadsheets.
//
//   fxgate tags export FILE PLC [-o OUT]      a PLC's tags as CSV (tags_csv's columns)
//   fxgate tags comments EXPORT [--encoding E] [-o OUT]
//                                             a device-comment export as tags CSV
#pragma once

#include "core/config.h"

namespace fxgate {

// argv[0] is "tags". Exit status: 0 done, 2 the input is bad, 64 bad usage.
int runTagsCommand(int argc, char** argv, const ConfigHooks& hooks);

}  // namespace fxgate
