#pragma once
// The kept-alive connections of one gateway's pipeline: a libcurl connection
// cache that the pipeline's sends share, whichever thread or send loop makes
// them. Nothing in it is shared with another gateway.
//
//   auto connections = std::make_shared<srv::Connections>();
//   HttpRequest request = ...;
//   request.connections = connections;   // reuse between payloads
//   Send(request);                       // ... again and again
//   connections->Close();                // the pipeline ended: hang up
//
// Close (or the destructor) closes every idle connection at once; one in use
// by a send in progress is closed when that send ends. After Close, sends
// that still name the cache get a fresh connection each, as without it.
#include <curl/curl.h>

#include <array>
#include <mutex>

namespace srv {

class Connections {
 public:
  Connections();
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Ends reuse and closes the connections (see above).
  void Close();

  // For the sender: the share handle to attach for one exchange, or null
  // once closed (or if libcurl could not make one). Every non-null Acquire
  // is paired with one Release after the handle is detached again.
  CURLSH* Acquire();
  void Release();

 private:
  void CleanupLocked();
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void Unlock(CURL*, curl_lock_data data, void* user);

  std::mutex mu_;  // guards the fields below, not libcurl's data
  CURLSH* share_ = nullptr;
  int users_ = 0;
  bool closed_ = false;
  // libcurl's locks, one per kind of shared data it asks for.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace srv
