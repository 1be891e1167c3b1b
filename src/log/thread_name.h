#pragma once
// Names the calling thread as the system shows it (cut to the 15 characters Linux keeps).

#include <string_view>

namespace logging {

void set_thread_name(std::string_view name);

}  // namespace logging
