/*
 * Checks how the loopback server chooses its port from one run to the next. A file in the data
 * directory keeps the last port as decimal text, and a later open takes that port again if it can.
 * The tests plant or read this file in temporary trees, then compare the bound port, the file's
 * text and the notices in the error stream. Servers and acceptors hold their ports for as long as
 * they live, so scopes decide whether a port is free at the next open.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "runtime/asio.hpp"
#include "shell/loopback/port_memory.hpp"
#include "support/temp_tree.hpp"

using kavi::loopback::kServePortFile;
using kavi::loopback::LoopbackOptions;
using kavi::loopback::open_serve_port;
using kavi::loopback::remembered_serve_port;
using kavi::testing::slurp;
using kavi::testing::TempTree;
using ::testing::HasSubstr;
using tcp = boost::asio::ip::tcp;

namespace {

// A port that was free a moment ago: bound by a server that is gone again.
std::uint16_t lately_free_port() {
  std::ostringstream err;
  return open_serve_port(LoopbackOptions{}, false, std::nullopt, err)->port();
}

TEST(ServePort, RememberedFileIsReadStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"8123\n", 8123}, {"65535", 65535}, {"", std::nullopt},  {"0\n", std::nullopt},
      {"70000", std::nullopt}, {"80x", std::nullopt}, {"-1", std::nullopt}, {"http://127.0.0.1:80", std::nullopt},
  };
  // Only a whole number from 1 to 65535, with or without a newline, counts: 70000 does not fit 16
  // bits, and 80x is refused despite its valid start.
  for (const auto& c : cases) {
    TempTree tree;
    tree.file(kServePortFile, c.text);
    EXPECT_EQ(remembered_serve_port(tree.root()), c.port) << c.text;
  }
  TempTree empty;
  EXPECT_EQ(remembered_serve_port(empty.root()), std::nullopt);
}

TEST(ServePort, ASecondRunTakesThePortOfTheFirst) {
  TempTree tree;
  auto data = tree.root() / "data";  // not there yet: made on first use
  std::ostringstream err;
  std::uint16_t first = 0;
  // The first server must end with the block below, or its port would still be held when the
  // second one opens.
  std::string first_secret;
  {
    auto server = open_serve_port(LoopbackOptions{}, false, data, err);
    first = server->port();
    first_secret = server->secret();
  }
  EXPECT_EQ(slurp(data / kServePortFile), std::to_string(first) + "\n");
  auto again = open_serve_port(LoopbackOptions{}, false, data, err);
  EXPECT_EQ(again->port(), first);
  EXPECT_NE(again->secret(), first_secret);
  // Both opens write to this one stream, so an empty text shows that neither gave a notice.
  EXPECT_EQ(err.str(), "");
}

TEST(ServePort, ATakenPortGivesAnotherWithANoticeAndIsForgotten) {
  TempTree tree;
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free one, which stays taken until holder is destroyed.
  tcp::acceptor holder(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t taken = holder.local_endpoint().port();
  tree.file(kServePortFile, std::to_string(taken) + "\n");
  std::ostringstream err;
  auto server = open_serve_port(LoopbackOptions{}, false, tree.root(), err);
  EXPECT_NE(server->port(), taken);
  EXPECT_THAT(err.str(), HasSubstr(std::to_string(taken)));
  EXPECT_THAT(err.str(), HasSubstr("改用端口 " + std::to_string(server->port())));
  EXPECT_EQ(remembered_serve_port(tree.root()), server->port());
}

TEST(ServePort, AnAskedPortWinsAndLeavesTheMemoryAlone) {
  TempTree tree;
  // A valid remembered port, so the test shows both that the asked one is preferred and that the
  // file is not rewritten.
  tree.file(kServePortFile, "1\n");
  LoopbackOptions opts;
  opts.port = lately_free_port();
  std::ostringstream err;
  auto server = open_serve_port(opts, true, tree.root(), err);
  EXPECT_EQ(server->port(), opts.port);
  EXPECT_EQ(slurp(tree.root() / kServePortFile), "1\n");

  // An asked port that is taken is an error, not a quiet change.
  boost::asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  opts.port = holder.local_endpoint().port();
  EXPECT_ANY_THROW(open_serve_port(opts, true, tree.root(), err));
}

}  // namespace
