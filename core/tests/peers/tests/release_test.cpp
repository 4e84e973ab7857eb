// The release-host stand-in serves the archive at the release path behind a redirect.
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "peers/release_stand_in.hpp"

namespace quor_test::peers {
namespace {

TEST(ReleaseStandIn, RedirectsTheReleasePathToTheArchive) {
    ReleaseStandIn host(std::string("archive bytes"));
    EXPECT_EQ(ReleaseStandIn::release_path(),
              "/ggml-org/llama.cpp/releases/download/b9902/llama-b9902-bin-ubuntu-x64.tar.gz");

    // Default options do not follow redirects, so the 302 itself can be examined.
    HttpResult moved = http(host.release_url());
    ASSERT_EQ(moved.code, CURLE_OK) << moved.error;
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("location"), host.base_url() + ReleaseStandIn::object_path());

    HttpOptions follow;
    follow.follow_redirects = true;
    HttpResult r = http(host.release_url(), follow);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "archive bytes");

    // The first fetch made one request and the following one made two, the release path and then
    // the object path, hence 3 with the last two at indexes 1 and 2.
    auto seen = host.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, ReleaseStandIn::release_path());
    EXPECT_EQ(seen[2].path, ReleaseStandIn::object_path());
}

TEST(ReleaseStandIn, ServesDirectlyOrFailsOnDemand) {
    ReleaseStandIn host(std::string("archive bytes"));
    // With the redirect off, the release path itself answers with the bytes.
    host.set_redirect(false);
    HttpResult direct = http(host.release_url());
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "archive bytes");

    // A queued reply serves one request: the first fetch gets the 404, the next one the archive
    // again.
    host.queue(ReleaseStandIn::release_path(), Reply::text("Not Found", 404));
    EXPECT_EQ(http(host.release_url()).status, 404);
    EXPECT_EQ(http(host.release_url()).status, 200);

    // An early close of the archive body.
    Reply cut = Reply::text("arch", 200, "application/octet-stream");
    // Announces 13 bytes, the length of "archive bytes", but sends 4. curl then reports a partial
    // file and still hands over what arrived.
    cut.content_length = 13;
    host.queue(ReleaseStandIn::release_path(), cut);
    HttpResult partial = http(host.release_url());
    EXPECT_EQ(partial.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(partial.body, "arch");
}

}  // namespace
}  // namespace quor_test::peers
