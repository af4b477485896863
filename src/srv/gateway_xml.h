#pragma once
// Gateway records from an XML reply of the platform, read as Go's
// encoding/xml reads them into the records: the root element is one more
// gateway appended to the list; child elements fill the fields of exactly
// their name (ID, Name, Type, Settings; Url, Method, Interval, Timeout,
// Headers, Params, Template, MessageType, Node; Name, Value; a node's ID and
// Uid), a repeated list element adds one entry each time, an integer is the
// element's decimal text. The node members the forwarding path never reads
// are not taken from XML.
//
//   std::vector<model::Gateway> list;
//   api::v2::RecordTarget<std::vector<model::Gateway>> target(list, model::DecodeGateways,
//                                                            AppendGatewayXml);
#include <vector>

#include "model/gateway/gateway.h"
#include "service/api/v2/xml.h"
#include "service/base/error.h"

namespace srv {

service::Error AppendGatewayXml(const service::api::v2::XmlElement& root,
                                std::vector<model::Gateway>& list);

}  // namespace srv
