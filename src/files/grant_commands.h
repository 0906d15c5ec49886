#pragma once
// The bodies of the four grant commands: list, pick through the folder dialog, allow or forbid
// writing, revoke. Failures are the one sentence the front end is answered with.
#include <expected>
#include <memory>
#include <string>

#include "base/awaitable.h"
#include "files/file_access_state.h"
#include "platform/json.h"
#include "platform/services.h"

namespace zorvi::files {

using GrantCommandResult = std::expected<platform::OrderedJson, std::string>;

base::Awaitable<GrantCommandResult> list_grants(std::shared_ptr<FileAccessState> state);
// Null when the user dismissed the dialog. No lock is held while it is open.
base::Awaitable<GrantCommandResult> pick_grant(std::shared_ptr<FileAccessState> state, platform::DialogService* dialogs);
base::Awaitable<GrantCommandResult> set_grant_write_flag(std::shared_ptr<FileAccessState> state, std::string grant_id,
                                                         bool write);
// Cancels every running folder watch first when the grant exists.
base::Awaitable<std::expected<bool, std::string>> revoke_grant(std::shared_ptr<FileAccessState> state,
                                                               std::string grant_id);

}  // namespace zorvi::files
