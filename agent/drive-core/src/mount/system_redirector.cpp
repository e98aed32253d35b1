/*
 * Gives callers one redirector shared by the whole process, its type fixed at compile time by the
 * platform and its object built on the first call.
 */
#include "agent/drive-core/src/config/config.h"
#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/linux_redirector.h"
#include "agent/drive-core/src/mount/windows_redirector.h"

namespace drive_core {

Redirector& system_redirector() {
#ifdef _WIN32
  static WindowsRedirector redirector(system_command_runner());
#else
  static LinuxRedirector redirector(
      system_command_runner(),
      LinuxRedirectorOptions{.drive_folder = drive_config_folder(), .log = &default_mount_log()});
#endif
  return redirector;
}

}  // namespace drive_core
