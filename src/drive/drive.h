// The virtual drive: the WebDAV server on 127.0.0.1 with its credentials, its
// remembered port and its state as the UI sees it. The agent builds one Drive,
// starts it first and stops it first; the local API's /api/drive rows come
// here.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "localdb/rows.h"
#include "sys/sys.h"
#include "util/json.h"

namespace mw {

class DB;
namespace net {
class HttpServer;
}

// What the drive needs from the agent. The functions are called on any thread.
struct DriveHost {
  std::function<Json()> cfg;  // the agent's configuration dictionary
  // Read-modify-write of config.json under the agent's configuration lock; the
  // saved copy becomes the dictionary.
  std::function<Json(const std::function<void(Json&)>&)> update_file;
  std::function<Json(const Json&)> save;  // the agent's save of some keys
  std::function<DB&()> db;
  Sys* sys = nullptr;
};

class Drive {
 public:
  explicit Drive(DriveHost host);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // Makes the credentials on first use, binds the remembered port (or a new
  // one, which is stored), serves on the thread "mw-dav" and drops stale
  // pending rows. Nothing happens while it runs. Throws when no port can be
  // bound.
  Json start();
  // Stops the server; safe in either state.
  Json stop();
  // "http://127.0.0.1:<port>/dav/" while running, else "".
  std::string url() const;
  Json info() const;
  // The same from a copy of the agent's configuration that the caller already holds.
  Json info(const Json& cfg) const;
  // A network drive holds the drive letter (Windows only; false elsewhere).
  bool mounted() const;
  // Elsewhere than Windows: the manual answer (URL, user, password, hint).
  Json mount();
  Json unmount();
  // The /api/drive/config body: auto, cloud, letter. AgentError "盘符无效".
  Json config(const Json& body);

  // Windows: removes the mapping of the drive letter when it points at this
  // server; a letter mapped elsewhere is left alone. Never throws.
  void unmap_own();
  // Repairs the Windows WebDAV client through one elevated child (repair.cpp).
  // AgentError with the reason when it cannot.
  Json repair();

  // A path on the mapped drive as bucket-folder segments; none when it is not
  // there.
  std::vector<std::string> cloud_parts(const std::string& path) const;
  // (provider id, row) of a path that names an uploaded file in a bucket
  // folder.
  std::optional<std::pair<std::string, DriveRow>> cloud_row(const std::string& path) const;

 private:
  // The drive settings as config.json holds them now, secrets readable.
  Json conf() const;
  // Starts the server unless it runs; the info.
  Json need();
  // The port that identifies this server's mappings: the bound one, else the
  // stored one.
  int our_port() const;
  // Windows: one mount, under map_mu_.
  Json mount_windows();
  // The start's mapping on mw-auto-mount: only while the server still runs.
  void auto_mount();
  // Whether the letter's mapping (if any) is this server's.
  bool letter_is_ours(const std::string& letter) const;

  DriveHost host_;
  std::mutex lk_;  // start, and the hand-over in stop
  // One mount or unmount at a time: the auto-mount and the local API both change
  // the same letter.
  std::mutex map_mu_;
  std::thread auto_;  // "mw-auto-mount"; joined when the drive goes
  std::shared_ptr<net::HttpServer> srv_;
  std::atomic<int> port_{0};
  mutable std::mutex creds_mu_;
  std::string user_, pass_;  // readable, as the running server uses them
  // When the cloud drive table was last seeded; shared by every server this
  // drive runs.
  std::shared_ptr<std::atomic<std::int64_t>> seeded_;
};

}  // namespace mw
