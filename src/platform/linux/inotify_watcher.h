#pragma once
// The file watcher on inotify: one descriptor per watcher, read by a coroutine on the runtime.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "platform/file_watcher.h"

namespace zorvi::platform::linux_os {

std::shared_ptr<FileWatchService> make_inotify_watch_service(boost::asio::io_context& io);

}  // namespace zorvi::platform::linux_os
