#include "platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>


namespace kilnar {
namespace {

// After a cancel, how long a call is given to notice it before its worker is
// left to end on its own.
constexpr std::chrono::milliseconds kCancelGrace{1000};

const SecretSchema* LoginSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kLoginSecretSchema.data();
    // Our schema's name is an attribute of every item, and is matched: an
    // item of another schema never reads as ours.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"store", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"login", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owners of the GLib objects one call makes.
struct GObjectDeleter {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;
struct HashDeleter {
  void operator()(GHashTable* p) const {
    if (p != nullptr) g_hash_table_unref(p);
  }
};
using Attributes = std::unique_ptr<GHashTable, HashDeleter>;
struct ValueDeleter {
  void operator()(SecretValue* p) const {
    if (p != nullptr) secret_value_unref(p);
  }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

Error ErrorOf(GError* error, const char* what) {
  const std::string message = std::string("keyring: ") + what + ": " + (error != nullptr ? error->message : "failed");
  ErrorCode code = ErrorCode::Unreachable;
  if (error != nullptr) {
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
      code = ErrorCode::Unsupported;
    else if (error->domain == SECRET_ERROR || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
      code = ErrorCode::Refused;
  }
  if (error != nullptr) g_error_free(error);
  return Error{code, message};
}

// The bus and the service on it, for one call. libsecret binds its service
// to GLib's shared session connection; that connection is held only for the
// call and let go after it (it lives while someone holds it), so the next
// call meets the bus the environment names then. Its "exit on close" is
// turned off: the loss of the bus must not end the launcher.
class Session {
 public:
  Result<void> Open(GCancellable* cancellable) {
    GError* error = nullptr;
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error));
    if (!m_bus) {
      Error e = ErrorOf(error, "connecting to the session bus");
      // A bus that is not there is no Secret Service; one that did not
      // answer in time is unreachable.
      if (!g_cancellable_is_cancelled(cancellable)) e.code = ErrorCode::Unsupported;
      return tl::unexpected(e);
    }
    g_dbus_connection_set_exit_on_close(m_bus.get(), FALSE);
    if (g_dbus_connection_is_closed(m_bus.get())) return Fail(ErrorCode::Unsupported, "keyring: the session bus is gone");
    // A service object of its own, not libsecret's shared one, which would
    // stay bound to the connection it was made on.
    m_service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable,
                                             &error));
    if (!m_service) return tl::unexpected(ErrorOf(error, "opening the Secret Service"));
    return {};
  }
  ~Session() {
    m_service.reset();
    m_bus.reset();
  }
  SecretService* service() const { return m_service.get(); }

 private:
  GPtr<GDBusConnection> m_bus;
  GPtr<SecretService> m_service;
};

// Runs `call` on a worker and waits for it at most `deadline`; past that the
// call is cancelled and reported as unanswered. The worker owns what it uses,
// so one that ignores the cancel can be left behind safely.
template <class T>
Result<T> WithDeadline(const char* what, std::chrono::milliseconds deadline,
                       std::function<Result<T>(GCancellable*)> call) {
  // Without a bus GLib would try to launch one: never for us.
  if (!SessionBusAddress()) return Fail(ErrorCode::Unsupported, "keyring: no D-Bus session bus");
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, call = std::move(call)] {
    // The call's objects belong to a context of the worker's own. What they
    // leave to it when they go (the ends of their signal subscriptions, which
    // hold the connection) runs here, before the worker ends: left to a
    // context no one runs, they would hold GLib's shared connection for ever,
    // and with it a bus that may be gone.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Result<T> result = call(shared->cancellable);
    for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  const auto finished = [&] { return shared->result.has_value(); };
  if (shared->done.wait_for(lock, deadline, finished)) {
    Result<T> result = std::move(*shared->result);
    lock.unlock();
    worker.join();
    return result;
  }
  g_cancellable_cancel(shared->cancellable);
  if (shared->done.wait_for(lock, kCancelGrace, finished)) {
    lock.unlock();
    worker.join();
  } else {
    lock.unlock();
    worker.detach();
  }
  return Fail(ErrorCode::Unreachable, std::string("keyring: ") + what + ": no answer within " +
                                          std::to_string(deadline.count()) + " ms");
}

// The default collection, when it can be used without a prompt.
Result<void> DefaultCollectionOpen(SecretService* service, GCancellable* cancellable) {
  GError* error = nullptr;
  GPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error));
  if (error != nullptr) return tl::unexpected(ErrorOf(error, "finding the default collection"));
  if (!collection) return Fail(ErrorCode::Refused, "keyring: there is no default collection");
  if (secret_collection_get_locked(collection.get()))
    return Fail(ErrorCode::Refused, "keyring: the default collection is locked");
  return {};
}

Result<ItemList> Search(SecretService* service, GHashTable* attributes, bool loadSecrets, GCancellable* cancellable) {
  GError* error = nullptr;
  int flags = SECRET_SEARCH_ALL;
  if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  ItemList items;
  items.list = secret_service_search_sync(service, LoginSchema(), attributes, static_cast<SecretSearchFlags>(flags),
                                          cancellable, &error);
  if (error != nullptr) return tl::unexpected(ErrorOf(error, "searching"));
  return items;
}

}  // namespace

std::optional<std::string> SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st{};
  // Only a socket of our own: a runtime folder is the user's, and anything
  // else there is not the user's bus.
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  return "unix:path=" + socket;
}

Result<void> StoreLoginSecret(std::string_view store, std::string_view login, std::string_view secret,
                              std::chrono::milliseconds deadline) {
  return WithDeadline<void>(
      "storing the password", deadline,
      [store = std::string(store), login = std::string(login), secret = std::string(secret)](
          GCancellable* cancellable) -> Result<void> {
        Session session;
        if (auto opened = session.Open(cancellable); !opened) return opened;
        if (auto usable = DefaultCollectionOpen(session.service(), cancellable); !usable) return usable;
        Attributes attributes(
            secret_attributes_build(LoginSchema(), "store", store.c_str(), "login", login.c_str(), nullptr));
        Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        const std::string label = "Thaldris (Kilnar): " + login;
        GError* error = nullptr;
        if (!secret_service_store_sync(session.service(), LoginSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), cancellable, &error))
          return tl::unexpected(ErrorOf(error, "storing the password"));
        return {};
      });
}

Result<std::optional<std::string>> LookUpLoginSecret(std::string_view store, std::string_view login,
                                                     std::chrono::milliseconds deadline) {
  return WithDeadline<std::optional<std::string>>(
      "looking up the password", deadline,
      [store = std::string(store), login = std::string(login)](
          GCancellable* cancellable) -> Result<std::optional<std::string>> {
        Session session;
        if (auto opened = session.Open(cancellable); !opened) return tl::unexpected(opened.error());
        Attributes attributes(
            secret_attributes_build(LoginSchema(), "store", store.c_str(), "login", login.c_str(), nullptr));
        auto items = Search(session.service(), attributes.get(), true, cancellable);
        if (!items) return tl::unexpected(items.error());
        for (GList* i = items->list; i != nullptr; i = i->next) {
          auto* item = static_cast<SecretItem*>(i->data);
          // A locked item would need a prompt to be read: it is not there for us.
          if (secret_item_get_locked(item)) continue;
          Value value(secret_item_get_secret(item));
          if (!value) continue;
          gsize size = 0;
          const gchar* bytes = secret_value_get(value.get(), &size);
          return std::optional<std::string>(std::string(bytes, size));
        }
        return std::optional<std::string>();
      });
}

Result<void> RemoveLoginSecrets(std::string_view store, std::chrono::milliseconds deadline) {
  return WithDeadline<void>(
      "removing the password", deadline,
      [store = std::string(store)](GCancellable* cancellable) -> Result<void> {
        Session session;
        if (auto opened = session.Open(cancellable); !opened) return opened;
        Attributes attributes(secret_attributes_build(LoginSchema(), "store", store.c_str(), nullptr));
        auto items = Search(session.service(), attributes.get(), false, cancellable);
        if (!items) return tl::unexpected(items.error());
        for (GList* i = items->list; i != nullptr; i = i->next) {
          auto* item = static_cast<SecretItem*>(i->data);
          if (secret_item_get_locked(item))
            return Fail(ErrorCode::Refused, "keyring: an item to remove is in a locked collection");
          GError* error = nullptr;
          if (!secret_item_delete_sync(item, cancellable, &error))
            return tl::unexpected(ErrorOf(error, "removing the password"));
        }
        return {};
      });
}

}  // namespace kilnar
