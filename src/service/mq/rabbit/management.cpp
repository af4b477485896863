#include "service/mq/rabbit/management.h"

#include <curl/curl.h>

#include <memory>

namespace service::mq::rabbit {

Result<std::shared_ptr<ManagementClient>> NewManagementClient(const std::string& endpoint,
                                                               const std::string& username,
                                                               const std::string& password) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Error("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return Error("parse " + endpoint + ": " + curl_url_strerror(rc));
  return std::make_shared<ManagementClient>(ManagementClient{endpoint, username, password});
}

}  // namespace service::mq::rabbit
