// The record of one open edit (private to the edit files of unit ops): what was opened,
// where it is being edited and what its content was at the last open or save.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sys/sys.h"
#include "util/json.h"

namespace mw::ops {

struct EditState {
  std::string orig;    // the file's native path
  std::string work;    // the path being edited: the file itself or its working copy
  std::string source;  // "local" or "cloud"
  std::string sha1;
  std::int64_t size = 0, mtime = 0;
  std::string provider_id, object_key;
  std::int64_t archived = 0;
  std::int64_t created_at = 0;
  std::int64_t saved_at = 0;  // 0: never saved

  Json to_json() const;
};

// The state in the file, or nullopt when it is missing or not a JSON object.
std::optional<EditState> read_state(const std::string& file);
// Writes the state as every JSON file of the agent is written; throws on failure.
void write_state(const std::string& file, const EditState& s);
// The working copy of a cloud file in the edit folder: id "-" safe base name.
std::string work_copy(const std::string& folder, const std::string& id, const std::string& orig,
                      Sys& sys);
// `folder` and `name` joined with the flavour's separator, in native form.
std::string join_native(const std::string& folder, const std::string& name, Sys& sys);
// A key stem without any trailing run of "-v" + 14 digits + "-" + 6 lower-case hex.
std::string strip_versions(std::string stem);

}  // namespace mw::ops
