/*
 * Writes one prefixed, newline-ended line to ernieChannel, unless the channel hides info messages.
 */
#include "ErnieImage/ErnieLog.h"

namespace ernie {

void ernieLog(const std::string& message) {
  if (!ernieChannel.shows(platform::logging::LogLevel::info)) return;
  std::string line = "[ernie] ";
  line.append(message).append("\n");
  ernieChannel.write(line);
}

}  // namespace ernie
