#pragma once
#include <QString>

namespace tw {

// The product's API base URL built into the program (kept scrambled in the
// binary so it is not a plain string for casual patching).
QString builtInApiBase();

// TIDEWELL_API when set, else the built-in base.
QString apiBase();

} // namespace tw
