#pragma once
// One server for every test of a suite: started before the suite's first test and stopped after
// its last. A suite derives from it (class Routes : public SuiteServer<Server> {}) and reaches
// the server through `server`.

#include <gtest/gtest.h>

namespace testsupport {

template <class ServerT>
class SuiteServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ServerT(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline ServerT* server = nullptr;
};

}  // namespace testsupport
