// How the backend holds GLib values: one owning handle per kind (GObject
// references, GErrors, GBytes, the main loop, lists, user scripts, main-loop
// sources), each releasing exactly what it owns, once, so no toolkit value
// leaks on an early return; and signal connections whose life is tied to the
// objects on both ends, so nothing is disconnected by hand.
#pragma once
#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

namespace talvo::shell::gtk {

// Owns one T*, released with `Release` (an unref or free function).
template <typename T, auto Release>
class GOwned {
 public:
  GOwned() = default;
  // Takes over what the caller already owns (a "transfer full" return).
  static GOwned adopt(T* p) {
    GOwned owned;
    owned.p_ = p;
    return owned;
  }
  GOwned(GOwned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GOwned& operator=(GOwned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GOwned(const GOwned&) = delete;
  GOwned& operator=(const GOwned&) = delete;
  ~GOwned() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For a "transfer full" out-parameter (a GError**); what was held goes first.
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) Release(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// One strong reference to a GObject (or a type that starts with one).
template <typename T>
using GObjectPtr = GOwned<T, g_object_unref>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GMainLoopPtr = GOwned<GMainLoop, g_main_loop_unref>;
// A list whose container the caller owns, not its elements.
using GListPtr = GOwned<GList, g_list_free>;
using UserScriptPtr = GOwned<WebKitUserScript, webkit_user_script_unref>;

// A GObjectPtr with a reference of its own.
template <typename T>
GObjectPtr<T> ref_object(T* p) {
  if (p) g_object_ref(p);
  return GObjectPtr<T>::adopt(p);
}

inline std::string error_message(const GErrorPtr& error) {
  return error && error.get()->message ? error.get()->message : "unknown error";
}

// A main-loop source (timeout, Unix signal…) by id, removed when the handle
// is reset or goes. A source that ends itself (its callback returned
// G_SOURCE_REMOVE) is let go with forget().
class SourceHandle {
 public:
  SourceHandle() = default;
  explicit SourceHandle(guint id) : id_(id) {}
  SourceHandle(SourceHandle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  SourceHandle& operator=(SourceHandle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  SourceHandle(const SourceHandle&) = delete;
  SourceHandle& operator=(const SourceHandle&) = delete;
  ~SourceHandle() { reset(); }

  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_) g_source_remove(id_);
    id_ = 0;
  }
  void forget() { id_ = 0; }

 private:
  guint id_ = 0;
};

// A signal handler that the handle owns: disconnected when the handle goes.
// The handle keeps the instance alive until then, so the handler's data (the
// handle's owner) is never reached after the owner is gone.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(ref_object(G_OBJECT(instance))), id_(id) {}
  SignalConnection(SignalConnection&&) noexcept = default;
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::move(o.instance_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

 private:
  void disconnect() {
    if (instance_ && id_) g_signal_handler_disconnect(instance_.get(), id_);
    instance_.reset();
    id_ = 0;
  }
  GObjectPtr<GObject> instance_;
  gulong id_ = 0;
};

namespace detail {

template <auto Method, typename = decltype(Method)>
struct OwnerHandler;

// The C handler for a member function taking the signal's arguments after
// the instance: it reaches the owner through a weak reference and keeps it
// alive while the member runs (a handler may drop the owner's last holder).
template <auto Method, typename O, typename R, typename... Args>
struct OwnerHandler<Method, R (O::*)(Args...)> {
  using Owner = O;
  static R call(gpointer, Args... args, gpointer data) {
    auto owner = static_cast<std::weak_ptr<Owner>*>(data)->lock();
    if (!owner) return R();
    return ((*owner).*Method)(args...);
  }
};

}  // namespace detail

// Connects `Method` of a shared-owned object to a signal of `instance`. The
// connection holds only a weak reference to the owner and goes with the
// instance; an emission after the owner is gone does nothing and answers a
// zero value (FALSE: the signal's default handling).
template <auto Method>
gulong connect_to_owner(gpointer instance, const char* signal,
                        std::weak_ptr<typename detail::OwnerHandler<Method>::Owner> owner) {
  using Handler = detail::OwnerHandler<Method>;
  using Weak = std::weak_ptr<typename Handler::Owner>;
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(&Handler::call), new Weak(std::move(owner)),
      +[](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
}

}  // namespace talvo::shell::gtk
