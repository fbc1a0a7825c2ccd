// The libsecret, GLib, GObject and GIO functions that the credential store calls,
// forwarded to libsecret loaded on first use (GLib and the rest come with it and are
// looked up through it). Together they are some twenty libraries that no start
// needs: the first use of the store pays for them instead.
#define SECRET_API_SUBJECT_TO_CHANGE 1  // for the look-up by D-Bus paths
#include <libsecret/secret.h>

#include "sys/shared_lib.h"

namespace {

// clang-format off
#define MW_SECRET_CALLS(X) \
  X(g_cancellable_new) X(g_cancellable_cancel) X(g_object_unref) X(g_error_matches)           \
  X(g_error_free) X(g_io_error_quark) X(g_dbus_error_quark) X(g_get_user_runtime_dir)         \
  X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref) X(g_str_hash)              \
  X(g_str_equal) X(secret_error_get_quark) X(secret_service_get_sync)                         \
  X(secret_collection_for_alias_sync) X(secret_collection_get_locked) X(secret_value_new)     \
  X(secret_value_get) X(secret_value_unref) X(secret_service_store_sync)                      \
  X(secret_service_clear_sync) X(g_strfreev) X(secret_service_search_for_dbus_paths_sync)      \
  X(secret_service_get_secret_for_dbus_path_sync)
// clang-format on

MW_SHARED_CALLS(MW_SECRET_CALLS, "libsecret-1.so.0")

}  // namespace

// Each credential-store operation begins with this call, so libsecret is loaded here. A
// LibraryError thrown on that load is turned by new_cancellable into the store-unavailable
// message.
GCancellable* g_cancellable_new() { return lib().g_cancellable_new(); }
// Called from a Deadline's timer thread, not from the thread that waits in the operation.
void g_cancellable_cancel(GCancellable* c) { lib().g_cancellable_cancel(c); }
// Releases the service, the collection and each Deadline's cancellable.
void g_object_unref(gpointer object) { lib().g_object_unref(object); }
// The domains compared in fail() come from the quark forwarders below.
gboolean g_error_matches(const GError* error, GQuark domain, gint code) {
  return lib().g_error_matches(error, domain, code);
}
void g_error_free(GError* error) { lib().g_error_free(error); }
// G_IO_ERROR expands to this call, and G_DBUS_ERROR to the next.
GQuark g_io_error_quark() { return lib().g_io_error_quark(); }
GQuark g_dbus_error_quark() { return lib().g_dbus_error_quark(); }
// require_bus appends "/bus" to this; GLib owns the returned string.
const gchar* g_get_user_runtime_dir() { return lib().g_get_user_runtime_dir(); }
// attributes() passes g_str_hash and g_str_equal, which here name the forwarders in this file, so
// every hash and compare the table makes also goes through lib().
GHashTable* g_hash_table_new(GHashFunc hash, GEqualFunc equal) {
  return lib().g_hash_table_new(hash, equal);
}
// The key and value pointers are stored as given; the table has no destroy functions, so nothing
// is copied or freed.
gboolean g_hash_table_insert(GHashTable* table, gpointer key, gpointer value) {
  return lib().g_hash_table_insert(table, key, value);
}
void g_hash_table_unref(GHashTable* table) { lib().g_hash_table_unref(table); }
guint g_str_hash(gconstpointer v) { return lib().g_str_hash(v); }
// In parentheses: GLib also offers g_str_equal as a macro for direct calls.
gboolean(g_str_equal)(gconstpointer a, gconstpointer b) { return (lib().g_str_equal)(a, b); }
// SECRET_ERROR expands to this call.
GQuark secret_error_get_quark() { return lib().secret_error_get_quark(); }
SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable,
                                       GError** error) {
  return lib().secret_service_get_sync(flags, cancellable, error);
}
// open_unlocked calls this and the next to refuse a default collection that is missing or locked.
SecretCollection* secret_collection_for_alias_sync(SecretService* service, const gchar* alias,
                                                   SecretCollectionFlags flags,
                                                   GCancellable* cancellable, GError** error) {
  return lib().secret_collection_for_alias_sync(service, alias, flags, cancellable, error);
}
gboolean secret_collection_get_locked(SecretCollection* collection) {
  return lib().secret_collection_get_locked(collection);
}
// The length is passed explicitly, so the secret is taken as its bytes and is not cut at a NUL.
SecretValue* secret_value_new(const gchar* secret, gssize length, const gchar* content_type) {
  return lib().secret_value_new(secret, length, content_type);
}
// `length` receives the byte count that get() copies into its result.
const gchar* secret_value_get(SecretValue* value, gsize* length) {
  return lib().secret_value_get(value, length);
}
void secret_value_unref(gpointer value) { lib().secret_value_unref(value); }
gboolean secret_service_store_sync(SecretService* service, const SecretSchema* schema,
                                   GHashTable* attributes, const gchar* collection,
                                   const gchar* label, SecretValue* value,
                                   GCancellable* cancellable, GError** error) {
  // Used only by put().
  return lib().secret_service_store_sync(service, schema, attributes, collection, label, value,
                                         cancellable, error);
}
gboolean secret_service_clear_sync(SecretService* service, const SecretSchema* schema,
                                   GHashTable* attributes, GCancellable* cancellable,
                                   GError** error) {
  // Used only by del(); FALSE without an error means nothing matched.
  return lib().secret_service_clear_sync(service, schema, attributes, cancellable, error);
}
// Frees the two path arrays of the search; g_strfreev accepts null arrays.
void g_strfreev(gchar** str_array) { lib().g_strfreev(str_array); }
gboolean secret_service_search_for_dbus_paths_sync(SecretService* self, const SecretSchema* schema,
                                                   GHashTable* attributes,
                                                   GCancellable* cancellable, gchar*** unlocked,
                                                   gchar*** locked, GError** error) {
  // Fills NULL-terminated arrays of unlocked and locked item paths; get() reads only the first
  // unlocked path.
  return lib().secret_service_search_for_dbus_paths_sync(self, schema, attributes, cancellable,
                                                         unlocked, locked, error);
}
SecretValue* secret_service_get_secret_for_dbus_path_sync(SecretService* self,
                                                          const gchar* item_path,
                                                          GCancellable* cancellable,
                                                          GError** error) {
  // The second round trip of get(), made only when an unlocked path was found.
  return lib().secret_service_get_secret_for_dbus_path_sync(self, item_path, cancellable, error);
}
