/*
 * Stores, reads and deletes secrets in the default collection of the Secret Service, through
 * libsecret's blocking calls. Each public operation checks its key, takes the one mutex, copies
 * the key into strings and passes a worker to within_time_limit, which gives it a cancellable that
 * a watchdog thread may trigger. The worker opens the collection, searches it by the two
 * attributes and then acts on what it found. Failures come back as KeychainErrors values, and GLib
 * objects sit in owning pointers so that early returns release them.
 */
#include "platform/keychain.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "util/error.hpp"

namespace tarvik::platform {

namespace {

// The store is reached through one shared D-Bus proxy; libsecret's blocking
// calls each run a private main loop, and keeping them one at a time avoids
// interleaving a replace with a delete of the same item.
std::mutex keychain_mu;

// Drops exactly one reference, so a GPtr must be given a reference that it owns, not a borrowed
// one.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Releases both the list nodes and the reference held on each item. GLib's empty list is a null
// pointer, so a null ItemList means that nothing matched.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashUnref {
  void operator()(GHashTable* h) const {
    if (h) g_hash_table_unref(h);
  }
};

// The message is copied into the string, so the result stays valid after the GError is freed.
std::string error_text(const GError* e) { return e ? e->message : "unknown failure"; }

// A NUL must be refused because the names later travel as C strings: an account of "a", NUL, "b"
// would be cut to "a" and reach another account's item.
std::expected<void, KeychainErrors> check_key(std::string_view service, std::string_view account) {
  auto bad = [](std::string_view s) { return s.empty() || s.find('\0') != std::string_view::npos; };
  if (bad(service)) return std::unexpected(KeychainErrors::Invalid{"empty or malformed service"});
  if (bad(account)) return std::unexpected(KeychainErrors::Invalid{"empty or malformed account"});
  return {};
}

// The default collection of the Secret Service.
std::expected<GPtr<SecretCollection>, KeychainErrors> default_collection(GCancellable* cancel) {
  GError* raw = nullptr;
  GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw));
  ErrorPtr err(raw);
  if (!service) return std::unexpected(KeychainErrors::NoStorageAccess{error_text(err.get())});
  // GLib requires the error pointer to be null on entry to each call.
  raw = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw));
  err.reset(raw);
  if (err) return std::unexpected(KeychainErrors::NoStorageAccess{error_text(err.get())});
  // A null collection without an error means that no collection has the default alias, so it gets
  // its own known cause.
  if (!collection) {
    return std::unexpected(
        KeychainErrors::NoStorageAccess{"the secret service has no default collection",
                                        util::KnownCause::NoDefaultCollection});
  }
  return collection;
}

// The (service, account) attributes; the strings must outlive the table.
std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& account) {
  // Created without destroy functions, the table only borrows its keys and values. The casts below
  // merely satisfy the gpointer parameters.
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

// Every item of the default collection carrying exactly these attribute
// values, unlocked and with their secrets loaded.
std::expected<ItemList, KeychainErrors> find_items(SecretCollection* collection, const std::string& service,
                                                   const std::string& account, GCancellable* cancel) {
  auto attrs = attributes(service, account);
  GError* raw = nullptr;
  // Without ALL the search stops at the first match, and remove_items would miss duplicates.
  // UNLOCK may prompt the user and so can block for long. LOAD_SECRETS lets get_item read the
  // secret without another call.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  ItemList items(secret_collection_search_sync(collection, nullptr, attrs.get(), flags, cancel, &raw));
  ErrorPtr err(raw);
  // Only the error marks a failure; a null list without one is a successful search with no match.
  if (err) return std::unexpected(KeychainErrors::PlatformFailure{error_text(err.get())});
  return items;
}

// Cancels a GCancellable from its own thread once a time limit has passed,
// unless finish() came first.
class Watchdog {
 public:
  Watchdog(GCancellable* cancel, std::chrono::milliseconds limit)
      : thread_([this, cancel, limit] {
          std::unique_lock l(mu_);
          // wait_for returns the predicate's value, so a spurious wakeup does not cancel; only a
          // limit that runs out with finished_ still false does.
          if (!cv_.wait_for(l, limit, [this] { return finished_; })) g_cancellable_cancel(cancel);
        }) {}
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Once this returns, the thread has ended and can no longer cancel anything. A second call, such
  // as the destructor's, finds nothing to join.
  void finish() {
    {
      // Setting the flag under the mutex keeps the notification from falling between the thread's
      // predicate check and its sleep.
      std::lock_guard l(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  // Declared last so that the mutex, condition variable and flag are initialised before the thread
  // starts using them.
  std::thread thread_;
};

std::expected<std::optional<util::Secret>, KeychainErrors> get_item(const std::string& service,
                                                                    const std::string& account,
                                                                    GCancellable* cancel) {
  auto collection = TK_TRY(default_collection(cancel));
  auto items = TK_TRY(find_items(collection.get(), service, account, cancel));
  if (!items) return std::nullopt;

  // If several items match, the first one in the list is used, as in set_item.
  auto* item = static_cast<SecretItem*>(items.get()->data);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    return std::unexpected(KeychainErrors::PlatformFailure{"the item is locked", util::KnownCause::LockedKeyring});
  }
  gsize length = 0;
  // The bytes belong to value and are valid only while it lives.
  const gchar* data = secret_value_get(value.get(), &length);
  // An empty secret skips validation and is returned as a present item, not as nullopt.
  if (length > 0 && !g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    return std::unexpected(KeychainErrors::BadEncoding{});
  }
  return util::Secret::from_bytes({reinterpret_cast<const std::uint8_t*>(data), length});
}

std::expected<void, KeychainErrors> set_item(const std::string& service, const std::string& account,
                                             const util::Secret& data, GCancellable* cancel) {
  auto collection = TK_TRY(default_collection(cancel));
  auto items = TK_TRY(find_items(collection.get(), service, account, cancel));

  // secret_value_new copies the bytes into memory that libsecret wipes.
  auto text = data.expose_text();
  // The length is passed explicitly, so the text need not end in a NUL.
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  if (items) {
    auto* item = static_cast<SecretItem*>(items.get()->data);
    secret_item_set_secret_sync(item, value.get(), cancel, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(KeychainErrors::PlatformFailure{error_text(err.get())});
    return {};
  }
  auto attrs = attributes(service, account);
  GPtr<SecretItem> created(secret_item_create_sync(collection.get(), nullptr, attrs.get(), service.c_str(),
                                                   value.get(), SECRET_ITEM_CREATE_NONE, cancel, &raw));
  ErrorPtr err(raw);
  // A null item without an error also counts as failure; error_text then supplies "unknown
  // failure".
  if (err || !created) return std::unexpected(KeychainErrors::PlatformFailure{error_text(err.get())});
  return {};
}

std::expected<void, KeychainErrors> remove_items(const std::string& service, const std::string& account,
                                                 GCancellable* cancel) {
  auto collection = TK_TRY(default_collection(cancel));
  auto items = TK_TRY(find_items(collection.get(), service, account, cancel));
  // Unlike get_item, which reports absence as a value, removal treats it as an error.
  if (!items) return std::unexpected(KeychainErrors::NoEntry{});
  // A duplicate left behind would bring the entry back on the next read.
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    GError* raw = nullptr;
    secret_item_delete_sync(static_cast<SecretItem*>(l->data), cancel, &raw);
    ErrorPtr err(raw);
    // The first failure ends the loop: items already deleted stay deleted, and later ones are not
    // tried.
    if (err) return std::unexpected(KeychainErrors::PlatformFailure{error_text(err.get())});
  }
  return {};
}

}  // namespace

// Every call into libsecret gets a cancellable that a watchdog cancels when
// the time limit passes; the call then returns with G_IO_ERROR_CANCELLED,
// which is reported as the time limit, not as libsecret's text.
template <typename T, typename Op>
std::expected<T, KeychainErrors> SecretServiceKeychain::within_time_limit(Op op) {
  // Must be declared before the watchdog, whose thread holds only a raw pointer to it; destruction
  // in reverse order joins that thread first.
  GPtr<GCancellable> cancel(g_cancellable_new());
  Watchdog watchdog(cancel.get(), time_limit_);
  auto limit_passed = [c = cancel.get()] { return g_cancellable_is_cancelled(c) != FALSE; };
  if (stall_) stall_(limit_passed);
  std::expected<T, KeychainErrors> result = std::unexpected(KeychainErrors::PlatformFailure{"not run"});
  // If the limit passed during the stall, op is skipped. The "not run" placeholder never reaches
  // the caller, because the cancellable stays cancelled and the check below replaces it.
  if (!limit_passed()) result = op(cancel.get());
  // Joining the thread first settles whether the limit passed before the result is judged.
  watchdog.finish();
  // A success is kept even if the limit passed just as it arrived; any failure after the limit is
  // reported as the timeout. With the default limit the text says "within 30000 ms".
  if (!result && limit_passed()) {
    return std::unexpected(KeychainErrors::NoStorageAccess{fmt::format(
        "the Secret Service did not answer within {} ms (is the keyring locked?)", time_limit_.count()),
        util::KnownCause::LockedKeyring});
  }
  return result;
}

std::expected<std::optional<util::Secret>, KeychainErrors> SecretServiceKeychain::get(
    std::string_view service, std::string_view account) {
  TK_TRY(check_key(service, account));
  // Taken after the key check, so an invalid key fails without waiting. The mutex is shared by all
  // instances, and the time limit starts counting only once it is held.
  std::lock_guard lock(keychain_mu);
  // The copies provide the NUL-terminated strings that libsecret needs, and they outlive the
  // attribute tables that borrow them.
  std::string s(service), a(account);
  return within_time_limit<std::optional<util::Secret>>([&](GCancellable* c) { return get_item(s, a, c); });
}

std::expected<void, KeychainErrors> SecretServiceKeychain::set(std::string_view service, std::string_view account,
                                                               const util::Secret& data) {
  TK_TRY(check_key(service, account));
  std::lock_guard lock(keychain_mu);
  std::string s(service), a(account);
  // Capturing by reference is sound because op runs on this thread and finishes before
  // within_time_limit returns.
  return within_time_limit<void>([&](GCancellable* c) { return set_item(s, a, data, c); });
}

std::expected<void, KeychainErrors> SecretServiceKeychain::remove(std::string_view service,
                                                                  std::string_view account) {
  TK_TRY(check_key(service, account));
  std::lock_guard lock(keychain_mu);
  std::string s(service), a(account);
  return within_time_limit<void>([&](GCancellable* c) { return remove_items(s, a, c); });
}

SecretServiceKeychain& SecretServiceKeychain::instance() {
  // Built on the first call with the default time limit; the language makes this initialisation
  // thread-safe.
  static SecretServiceKeychain keychain;
  return keychain;
}

}  // namespace tarvik::platform
