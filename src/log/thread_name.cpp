/*
 * Sets the calling thread's name, cut to 15 characters because longer names are refused.
 */
#include "log/thread_name.h"

#include <pthread.h>

#include <string>

namespace logging {

void set_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace logging
