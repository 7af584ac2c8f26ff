#include "platform/logstore/log_store.h"

namespace tavrel {

std::string LogStoreError::description() const {
  const char* what = code == Code::unavailable ? "the system log store is unavailable"
                                               : "the system log store could not be read";
  return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

}  // namespace tavrel
