// The back end's one result type (platform/result.hpp), under this area's own names.
#pragma once

#include "platform/result.hpp"

namespace kavi::backup {

using kavi::Done;
using kavi::done;
using kavi::fail;
using kavi::Failure;
using kavi::Result;
using kavi::Unit;

}  // namespace kavi::backup
