// The service behaviour behind the wire checks: what the VIP server answers
// to each valid request and what the CDN hub answers for each resource,
// given the state store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RequestSchema.h"
#include "ShubFrame.h"
#include "StateStore.h"

namespace refserver {

// The reply object for a valid request (not yet wrapped); a collect report
// is recorded with tokenTag standing for the request's token.
ojson HandleVipRequest(StateStore &state, const VipRequest &request, int64_t now,
                       const std::string &tokenTag = std::string());

// The reply object for a refused request.
ojson RefusalReply(const Refusal &refusal);

// One answer per resource of the query, in order.
std::vector<HubResourceAnswer> HandleHubQuery(const StateStore &state, const HubQuery &query);

// Why a data set cannot be served to the library: a resource whose replies
// would pass the library's limits (1 MiB body, 4096 peers or servers, 65536
// bytes for a hub server's URL or cookie), named by its JSON path and the
// limit; nothing when every reply fits.
std::optional<std::string> ReplyLimitProblem(const DataSet &data);

}  // namespace refserver
