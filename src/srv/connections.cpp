/*
 * Wraps a libcurl share handle that pools connections and counts the exchanges using it. Acquire
 * and Release move the count under mu_. Close cleans the handle up when no exchange holds it;
 * otherwise the Release that brings the count to zero does.
 */
#include "srv/connections.h"

#include <mutex>

namespace srv {

Connections::Connections() {
  // libcurl's global set-up has to precede its other calls; call_once keeps two objects built at
  // the same time from racing on it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_ = curl_share_init();
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Connections::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Connections::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share_);
    share_ = nullptr;
    return;
  }
}

Connections::~Connections() { Close(); }

void Connections::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (users_ == 0) CleanupLocked();
}

CURLSH* Connections::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || !share_) return nullptr;
  ++users_;
  return share_;
}

void Connections::Release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_) CleanupLocked();
}

// Cleaning up the share closes the connections in its cache.
void Connections::CleanupLocked() {
  // libcurl calls Lock and Unlock during the cleanup; they take locks_ and not mu_, so holding mu_
  // here causes no deadlock.
  if (share_) curl_share_cleanup(share_);
  share_ = nullptr;
}

void Connections::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Connections*>(user)->locks_[static_cast<size_t>(data)].lock();
}

void Connections::Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Connections*>(user)->locks_[static_cast<size_t>(data)].unlock();
}

}  // namespace srv
