// The Secret Service (gnome-keyring, KWallet...) through libsecret.
//
// Three rules keep a background agent safe here: never let GLib auto-launch a bus,
// never do anything that could open an unlock prompt (a prompt nobody sees blocks
// for ever), and never wait longer than the caller's deadline. Items live in the
// default collection with attributes "app" and "ref" only; attribute values are
// stored as unsalted hashes, so no secret material goes into them.
#include "sys/credstore.h"
#include "sys/shared_lib.h"

// The item look-up by D-Bus paths (secret-paths.h) is marked unstable by libsecret; it
// has not changed since it appeared.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace mw::credstore {

namespace {

constexpr const char* kApp = "marrowick";
constexpr const char* kLocked = "系统密钥环已锁定，请先解锁系统密钥环后重试";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.marrowick.Agent.Secret";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"app", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"ref", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// The first GLib call of every operation: the store's libraries are loaded here when
// they are first needed, and their absence is told like any other unusable store.
GCancellable* new_cancellable() {
  try {
    return g_cancellable_new();
  } catch (const LibraryError& e) {
    throw std::runtime_error(std::string("系统密钥环不可用：") + e.what());
  }
}

// Cancels the GLib calls of one operation when its time is up. libsecret's own
// D-Bus time-out is about 50 s, far too long for a request thread.
class Deadline {
 public:
  explicit Deadline(double seconds)
      : cancel_(new_cancellable()), seconds_(seconds), timer_([this] { Run(); }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }

  GCancellable* cancellable() const { return cancel_; }
  double seconds() const { return seconds_; }
  bool expired() {
    std::lock_guard<std::mutex> lk(mu_);
    return expired_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::duration<double>(seconds_), [this] { return done_; })) {
      expired_ = true;
      g_cancellable_cancel(cancel_);
    }
  }

  GCancellable* cancel_;
  double seconds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: starts once the fields above exist
};

std::string fmt_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Turns a GLib error into the reason the user reads, and frees it.
[[noreturn]] void fail(GError* err, Deadline& d) {
  std::string why;
  if (d.expired() || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)) {
    why = "Secret Service 在 " + fmt_seconds(d.seconds()) + " 秒内没有响应";
  } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    why = "没有正在运行的 Secret Service（例如 gnome-keyring）";
  } else if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    why = kLocked;
  } else {
    why = std::string("Secret Service 出错：") + (err ? err->message : "未知错误");
  }
  if (err) g_error_free(err);
  throw std::runtime_error(why);
}

// GLib would otherwise try to auto-launch a session bus (dbus-launch) when none is
// configured, which can start stray daemons on a desktop. Accept only the addresses
// GLib finds without launching anything.
void require_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return;
  std::string bus = std::string(g_get_user_runtime_dir()) + "/bus";
  struct stat st;
  if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  throw std::runtime_error("没有 D-Bus 会话总线（DBUS_SESSION_BUS_ADDRESS 未设置）");
}

// The service, once the default collection is known to exist and be unlocked.
// Anything locked would make libsecret ask for an unlock prompt (store, lookup of a
// locked item), so it is refused here first. Lookups in a locked collection would
// also come back empty without an error, indistinguishable from a missing item.
SecretService* open_unlocked(Deadline& d) {
  require_bus();
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, d.cancellable(), &err);
  if (!service) fail(err, d);
  SecretCollection* coll = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, d.cancellable(), &err);
  if (!coll) {
    g_object_unref(service);
    if (err) fail(err, d);
    throw std::runtime_error("系统密钥环中没有默认集合（请先在桌面上创建登录密钥环）");
  }
  bool locked = secret_collection_get_locked(coll);
  g_object_unref(coll);
  if (locked) {
    g_object_unref(service);
    throw std::runtime_error(kLocked);
  }
  return service;
}

// Attribute table of one item; the strings must outlive it.
GHashTable* attributes(const std::string& name) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("app"), const_cast<char*>(kApp));
  g_hash_table_insert(t, const_cast<char*>("ref"), const_cast<char*>(name.c_str()));
  return t;
}

}  // namespace

void put(const std::string& name, const std::string& secret, double timeout_s) {
  Deadline d(timeout_s);
  SecretService* service = open_unlocked(d);
  GHashTable* attrs = attributes(name);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        "text/plain");
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(service, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                          "Marrowick", value, d.cancellable(), &err);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  if (!ok) fail(err, d);
}

// Reading is the common call (every use of a provider reads two keys), so it asks the
// service for the item's path and then its secret: two round trips. Checking the default
// collection first, as the other calls do, costs two more, and is needed only to tell a
// missing item from a locked store. A locked item is never read: libsecret's own look-up
// would ask to unlock it, with a prompt nobody sees.
std::optional<std::string> get(const std::string& name, double timeout_s) {
  Deadline d(timeout_s);
  require_bus();
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, d.cancellable(), &err);
  if (!service) fail(err, d);
  GHashTable* attrs = attributes(name);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  gboolean ok = secret_service_search_for_dbus_paths_sync(service, schema(), attrs, d.cancellable(),
                                                          &unlocked, &locked, &err);
  g_hash_table_unref(attrs);
  const bool found_unlocked = ok && unlocked && unlocked[0];
  const bool found_locked = ok && locked && locked[0];
  SecretValue* value = nullptr;
  if (found_unlocked)
    value =
        secret_service_get_secret_for_dbus_path_sync(service, unlocked[0], d.cancellable(), &err);
  g_strfreev(unlocked);
  g_strfreev(locked);
  g_object_unref(service);
  if (!ok || (found_unlocked && !value)) {
    if (value) secret_value_unref(value);
    fail(err, d);
  }
  if (!found_unlocked) {
    if (found_locked) throw std::runtime_error(kLocked);
    // Nothing found: missing, unless the whole store is locked and hides its items.
    g_object_unref(open_unlocked(d));
    return std::nullopt;
  }
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string out(bytes ? bytes : "", bytes ? len : 0);
  secret_value_unref(value);
  return out;
}

void del(const std::string& name, double timeout_s) {
  Deadline d(timeout_s);
  SecretService* service = open_unlocked(d);
  GHashTable* attrs = attributes(name);
  GError* err = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_service_clear_sync(service, schema(), attrs, d.cancellable(), &err);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  if (err) fail(err, d);
}

}  // namespace mw::credstore
