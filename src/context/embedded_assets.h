#pragma once

#include "context/assets.h"

namespace kiv::context {

// The front end built into this program; defined in the generated source of
// the kiv_assets library.
const AssetTable& embedded_assets();

} // namespace kiv::context
