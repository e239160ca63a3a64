/* A network partition between a master and its slave: the slave runs in a network namespace
 * of its own, joined to the host by a veth pair, and the test takes that link down for longer
 * than repl-timeout while the master takes writes, then brings it back. Needs the right to
 * create namespaces and links (root, with iproute2); where that is missing the test skips and
 * says why. Every name and address it makes is unique to this process, and it removes them.
 * Traffic goes only over loopback and the veth pair. */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "persist_util.h"

namespace {

/* Runs argv (no shell) with its output discarded: the exit status, or -1. */
int runQuietly(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        FILE *devnull = freopen("/dev/null", "w", stdout);
        devnull = freopen("/dev/null", "w", stderr);
        (void)devnull;
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A namespace and a veth pair: host side hostIp/30, namespace side nsIp/30. */
class NetnsLink {
  public:
    NetnsLink() {
        int pid = static_cast<int>(getpid());
        ns_ = "kvrepl" + std::to_string(pid);
        hostIf_ = "kvh" + std::to_string(pid);
        nsIf_ = "kvs" + std::to_string(pid);
        std::string net =
            "10." + std::to_string(200 + (pid >> 8) % 50) + "." + std::to_string(pid & 0xff) + ".";
        hostIp_ = net + "1";
        nsIp_ = net + "2";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", ns_},
            {"ip", "link", "add", hostIf_, "type", "veth", "peer", "name", nsIf_},
            {"ip", "link", "set", nsIf_, "netns", ns_},
            {"ip", "addr", "add", hostIp_ + "/30", "dev", hostIf_},
            {"ip", "link", "set", hostIf_, "up"},
            {"ip", "-n", ns_, "addr", "add", nsIp_ + "/30", "dev", nsIf_},
            {"ip", "-n", ns_, "link", "set", nsIf_, "up"},
            {"ip", "-n", ns_, "link", "set", "lo", "up"},
        };
        for (const auto &step : steps) {
            if (runQuietly(step) != 0) {
                why_ = "cannot set up a network namespace (`";
                for (const auto &w : step)
                    why_ += w + (&w == &step.back() ? "" : " ");
                why_ += "` failed; it needs root and iproute2)";
                return;
            }
        }
        ok_ = true;
    }
    ~NetnsLink() {
        runQuietly({"ip", "link", "del", hostIf_}); /* takes its peer with it */
        runQuietly({"ip", "netns", "del", ns_});
    }
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const std::string &ns() const { return ns_; }
    const std::string &hostIp() const { return hostIp_; }
    const std::string &nsIp() const { return nsIp_; }
    bool cut() { return runQuietly({"ip", "link", "set", hostIf_, "down"}) == 0; }
    bool heal() { return runQuietly({"ip", "link", "set", hostIf_, "up"}) == 0; }

  private:
    bool ok_ = false;
    std::string why_, ns_, hostIf_, nsIf_, hostIp_, nsIp_;
};

TEST(ReplicationPartitionTest, SlaveCutOffLongerThanTimeoutCatchesUp) {
    NetnsLink link;
    if (!link.ok()) GTEST_SKIP() << link.why();

    const std::vector<std::string> quick = {"repl-timeout 2", "repl-ping-slave-period 1"};
    ServerOptions mo;
    mo.config = quick;
    mo.config.push_back("bind 127.0.0.1 " + link.hostIp());
    TestServer master = startServerWith(mo);
    ASSERT_TRUE(master.running());
    ServerOptions so;
    so.wrapper = {"ip", "netns", "exec", link.ns()};
    so.config = quick;
    so.config.push_back("bind " + link.nsIp());
    so.config.push_back("slaveof " + link.hostIp() + " " + std::to_string(master.port()));
    TestServer slave = startServerWith(so);
    ASSERT_TRUE(slave.running());

    kelvoContext *m = master.connect(), *s = slave.connect();
    persist::fillEveryEncoding(m, true); /* logged: the slave is already attached */
    ASSERT_TRUE(waitForSlaveInSync(m, s));

    ASSERT_TRUE(link.cut());
    for (int i = 0; i < 500; i++)
        ASSERT_TRUE(expectReply(m, {"INCR", "during:" + std::to_string(i % 37)},
                                ":" + std::to_string(i / 37 + 1) + "\r\n"));
    EXPECT_TRUE(slave.waitForLog("MASTER timeout: no data nor PING received...", 15000));
    EXPECT_TRUE(master.waitForLog("Disconnecting timedout slave", 15000));
    EXPECT_EQ(infoValue(s, "master_link_status"), "down");
    ASSERT_TRUE(expectReply(m, {"SET", "still", "writing"}, "+OK\r\n"));
    ASSERT_TRUE(link.heal());

    ASSERT_TRUE(waitForSlaveInSync(m, s, 20000));
    EXPECT_EQ(persist::digest(s), persist::digest(m));
    /* The backlog covered the gap: no new snapshot was needed. */
    EXPECT_EQ(infoValue(m, "sync_partial_ok"), "1");
    EXPECT_EQ(infoValue(m, "sync_full"), "1");
    kelvoFree(m);
    kelvoFree(s);
    slave.stop(); /* before its namespace goes */
}

} // namespace
