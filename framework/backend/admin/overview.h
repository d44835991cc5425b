// GET /api/overview: one snapshot of the running framework, its bots, its apps and the machine.
#pragma once

#include <nlohmann/json.hpp>

#include "admin/router.h"

namespace velkor::os {
struct SystemFigures;
}

namespace velkor::admin {

// Never fails: unreadable settings, files and figures give their defaults. Holds each lock only
// while copying; the system-information source's lock is held while its figures are sampled.
nlohmann::json build_overview(const AdminContext& context);

// The `sys` member: percentages rounded to one decimal (half away from zero), null when not
// finite.
nlohmann::json system_figures_json(const os::SystemFigures& figures);

}  // namespace velkor::admin
