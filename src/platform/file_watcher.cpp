/*
 * Supplies the inotify watch service, built on the given io_context, behind the platform-neutral
 * interface.
 */
#include "platform/file_watcher.h"

#include "platform/linux/inotify_watcher.h"

namespace zorvi::platform {

std::shared_ptr<FileWatchService> make_file_watch_service(boost::asio::io_context& io) {
  return linux_os::make_inotify_watch_service(io);
}

}  // namespace zorvi::platform
