/* server_env.h -- the server state the unit suites run against, set up by the server's own
 * init functions once per test program.
 *
 *   defaults:  initServerConfig() and the shared objects;
 *   databases: the same and the `dbnum` empty databases of initDatabases();
 *   listening: initServer() as start-up runs it, listening only on a Unix socket in a private
 *              directory (no TCP port), logging warnings only; the socket is closed and the
 *              directory removed at the end.
 *
 * A suite registers it at namespace scope:
 *   const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);
 * The test framework keeps the storage its trace stack grows to; the environment grows it
 * first, so that suites checking memory balance do not count it. */
#ifndef KELVO_TESTS_SERVER_ENV_H
#define KELVO_TESTS_SERVER_ENV_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kelvo.h"

enum class ServerSetup { defaults, databases, listening };

class ServerEnvironment : public ::testing::Environment {
  public:
    explicit ServerEnvironment(ServerSetup setup) : setup_(setup) {}
    void SetUp() override {
        initServerConfig();
        if (setup_ == ServerSetup::listening) {
            char tmpl[] = "/tmp/kelvo-unit-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
            server.port = 0;
            server.unixsocket = zstrdup((dir_ + "/kelvo.sock").c_str());
            server.verbosity = KELVO_WARNING;
            initServer(); /* creates the shared objects and the databases */
        } else {
            createSharedObjects();
            if (setup_ == ServerSetup::databases) initDatabases();
        }
        SCOPED_TRACE("grows the trace stack before any memory is counted");
        SCOPED_TRACE("and once more, for tests that nest two");
    }
    void TearDown() override {
        if (setup_ != ServerSetup::listening) return;
        closeListeningSockets(1);
        rmdir(dir_.c_str());
    }
    const std::string &dir() const { return dir_; }

  private:
    ServerSetup setup_;
    std::string dir_;
};

inline ServerEnvironment *addServerEnvironment(ServerSetup setup) {
    return static_cast<ServerEnvironment *>(
        ::testing::AddGlobalTestEnvironment(new ServerEnvironment(setup)));
}

#endif
