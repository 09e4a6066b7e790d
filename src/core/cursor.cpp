#include "core/cursor.h"

#include <string>

namespace gif {

Error Cursor::lacking(const char* reason) {
  if (final_) return truncated(reason);
  short_ = true;
  return truncated(std::string());
}

}  // namespace gif
