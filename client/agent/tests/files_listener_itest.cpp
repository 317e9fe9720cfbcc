// The stand-in's file listener, as a person uses it: curl uploads, downloads
// and lists through the agent, and the bytes on both sides agree.
#include <gtest/gtest.h>

#include "files_itest_util.hpp"
#include "fixtures/curl.hpp"
#include "service/file_listener.hpp"

namespace agent::testing {
namespace {

TEST(FilesListener, CurlUploadsDownloadsAndLists) {
  auto f = startFilesLink();
  ASSERT_TRUE(f.l.conn);
  auto listener = service::FileListener::start(*f.l.srv, "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  const auto url = "http://" + (*listener)->address() + "/files/";

  const auto data = randomBytes(3 << 20, 7);
  const auto source = f.tmp->path() / "source.bin";
  writeFile(source, data);
  auto put = fixtures::runCurl({"-sS", "-T", source.string(), url + "report%20one.bin"});
  ASSERT_EQ(put.exit, 0) << put.body;
  EXPECT_NE(put.head.find(" 201 "), std::string::npos) << put.head;
  EXPECT_NE(put.body.find(R"("name":"report one.bin")"), std::string::npos) << put.body;
  EXPECT_EQ(sha256sum(f.dir / "report one.bin"), digestOf(data));

  auto get = fixtures::runCurl({"-sS", url + "report%20one.bin"});
  ASSERT_EQ(get.exit, 0);
  EXPECT_EQ(digestOf(base::asBytes(get.body)), digestOf(data));

  auto missing = fixtures::runCurl({"-sS", url + "nothing.bin"});
  EXPECT_NE(missing.head.find(" 404 "), std::string::npos) << missing.head;
  EXPECT_NE(missing.body.find("dosya bulunamadi"), std::string::npos);

  auto list = fixtures::runCurl({"-sS", url});
  ASSERT_EQ(list.exit, 0);
  EXPECT_NE(list.body.find(R"("name":"report one.bin","size":3145728)"), std::string::npos) << list.body;
}

}  // namespace
}  // namespace agent::testing
