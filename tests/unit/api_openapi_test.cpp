// The API's OpenAPI description against the route table it describes, so that neither drifts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "api_server/handlers.hpp"
#include "api_server/router.hpp"
#include "kernel/json/json.hpp"

namespace orinth {
namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(OpenApi, DescribesExactlyTheRoutesOfTheTableAndWhichWantTheToken) {
    ApiAnswer answer = handle_openapi();
    ASSERT_EQ(answer.status, 200u);
    auto document = read_json(answer.body);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ((*document)["openapi"], "3.1.0");
    EXPECT_EQ((*document)["info"]["version"], ORINTH_VERSION);

    using Entry = std::tuple<std::string, std::string, bool>;  // method, path, wants the token
    std::set<Entry> described;
    for (const auto& [path, item] : (*document)["paths"].items())
        for (const auto& [method, operation] : item.items()) {
            // A protected operation lists the bearer scheme (and no token as the other way, for
            // servers started without one); an open one lists none.
            bool bearer = false;
            if (operation.contains("security"))
                for (const Json& requirement : operation["security"]) bearer = bearer || requirement.contains("bearer");
            described.emplace(method, path, bearer);
        }
    std::set<Entry> routed;
    for (const RouteName& route : route_names()) routed.emplace(lower(route.method), route.path, route.protected_route);
    EXPECT_EQ(described, routed);
}

}  // namespace
}  // namespace orinth
