// The node cache file: what is accepted, what makes the whole file count as
// absent, and the form it is written in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.hpp"
#include "nodes/node_cache.hpp"

namespace agent::nodes {
namespace {

using namespace std::chrono_literals;

const base::Time now = base::Time::fromUnix(1'700'000'000);

std::string nodesJSON(int n, std::string_view extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"node_id":"n)" + std::to_string(i) + R"(","address":"wss://n)" + std::to_string(i) +
           R"(.example:443/x","healthy":true})";
  }
  out += extra;
  return out + "]";
}

std::string cacheText(std::string_view fields) {
  return std::string(R"({"version":1,"seed":"Seed.Example:443","nodes":)") + nodesJSON(2) + std::string(fields) + "}";
}

class NodeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fixtures::TempDir::create("node-cache");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    path_ = (*dir_ / "nodes.json").string();
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  std::optional<fixtures::TempDir> dir_;
  std::string path_;
};

TEST_F(NodeCache, AcceptsAFileOfTheSameSeedWithNormalisedNodes) {
  for (std::string_view savedAt :
       {R"(,"saved_at":"2023-11-14T22:13:20.123456789+02:00")", R"(,"saved_at":"0001-01-01T00:00:00Z")", ""}) {
    write(cacheText(std::string(R"(,"assigned":"n1","last_node_id":"n0","last_addr":"n0.example:443")") +
                    std::string(savedAt)));
    auto got = loadNodeCache(path_, " seed.example:443", now);
    ASSERT_TRUE(got) << savedAt;
    ASSERT_EQ(got->Nodes.size(), 2u);
    EXPECT_EQ(got->Nodes[1].Address, "n1.example:443");
    EXPECT_EQ(got->Assigned, "n1");
    EXPECT_EQ(got->LastNodeID, "n0");
    EXPECT_EQ(got->LastAddr, "n0.example:443");
  }
  EXPECT_FALSE(loadNodeCache("", "seed.example:443", now)) << "an empty path reads nothing";
}

TEST_F(NodeCache, AnyDoubtIgnoresTheWholeFile) {
  const std::string good = cacheText(R"(,"saved_at":"2023-11-14T22:13:20Z")");
  write(good);
  ASSERT_TRUE(loadNodeCache(path_, "seed.example:443", now));
  const struct {
    std::string name;
    std::string text;
    std::string seed = "seed.example:443";
  } cases[] = {
      {"truncated JSON", good.substr(0, good.size() / 2)},
      {"larger than 256 KiB", good + std::string(300 * 1024, ' ')},
      {"version 2", R"({"version":2,"seed":"seed.example:443","nodes":)" + nodesJSON(2) + "}"},
      {"another seed", good, "other.example:443"},
      {"31 days old", cacheText(R"(,"saved_at":"2023-10-14T22:13:19Z")")},
      {"65 nodes", R"({"version":1,"seed":"seed.example:443","nodes":)" + nodesJSON(65) + "}"},
      {"no nodes", R"({"version":1,"seed":"seed.example:443","nodes":[]})"},
      {"a node without id",
       R"({"version":1,"seed":"seed.example:443","nodes":)" + nodesJSON(2, R"(,{"address":"x.example:443"})") + "}"},
      {"a node whose address is only a path",
       R"({"version":1,"seed":"seed.example:443","nodes":)" + nodesJSON(1, R"(,{"node_id":"p","address":"/p"})") + "}"},
      {"a wrong type", cacheText(R"(,"saved_at":17)")},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_FALSE(loadNodeCache(path_, c.seed, now)) << c.name;
  }
}

TEST_F(NodeCache, OnlyARegularFileIsRead) {
  const std::string target = (*dir_ / "real.json").string();
  std::ofstream(target) << cacheText("");
  ASSERT_TRUE(loadNodeCache(target, "seed.example:443", now));

  std::filesystem::create_symlink(target, path_);
  EXPECT_FALSE(loadNodeCache(path_, "seed.example:443", now)) << "a symbolic link";
  std::filesystem::remove(path_);

  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(loadNodeCache(path_, "seed.example:443", now)) << "a FIFO without a writer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  std::filesystem::remove(path_);

  std::filesystem::create_directory(path_);
  EXPECT_FALSE(loadNodeCache(path_, "seed.example:443", now)) << "a directory";
}

TEST_F(NodeCache, WritesVersionOneIndentedAndOwnerOnly) {
  const std::string path = (*dir_ / "sub" / "nodes.json").string();
  nodeCacheFile rec;
  rec.Version = 7;
  rec.Seed = "seed.example:443";
  rec.Nodes = {protocol::NodeHint{"n1", "n1.example:443", "eu", 2, true}};
  rec.LastAddr = "n1.example:443";
  rec.SavedAt = now.add(123ms);
  ASSERT_TRUE(saveNodeCache(path, rec));

  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"seed\": \"seed.example:443\",\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"node_id\": \"n1\",\n"
            "      \"address\": \"n1.example:443\",\n"
            "      \"region\": \"eu\",\n"
            "      \"priority\": 2,\n"
            "      \"healthy\": true\n"
            "    }\n"
            "  ],\n"
            "  \"last_addr\": \"n1.example:443\",\n"
            "  \"saved_at\": \"2023-11-14T22:13:20.123Z\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((*dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = loadNodeCache(path, "seed.example:443", now.add(24h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SavedAt, rec.SavedAt);

  EXPECT_TRUE(saveNodeCache("", rec)) << "an empty path writes nothing";
  // A symbolic link at the path is replaced, never followed.
  const std::string victim = (*dir_ / "victim").string();
  std::ofstream(victim) << "keep";
  const std::string link = (*dir_ / "link.json").string();
  std::filesystem::create_symlink(victim, link);
  ASSERT_TRUE(saveNodeCache(link, rec));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  std::ifstream v(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>()), "keep");
}

}  // namespace
}  // namespace agent::nodes
