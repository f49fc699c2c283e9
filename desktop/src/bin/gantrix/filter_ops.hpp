#pragma once
// The nineteen filter requests of the loop: each reads its keys (a missing
// key or one of another JSON type takes its default), builds the tables,
// rank or sigma list, and calls one method of the GPU context (two for the
// grey opening and closing). Served only in GPU mode.
#include <string_view>

#include "filters.hpp"
#include "request.hpp"

namespace gantrix::ops {

bool is_filter_op(std::string_view op);
// Runs the request's filter through `m`; the op must be a filter op.
OpResult serve_filter(Request& r, FilterMethods& m);

}  // namespace gantrix::ops
