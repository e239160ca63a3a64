/* `make install` (scripts/install.sh) into staging directories: every binary, the sample
 * configuration (an edited one is kept) and the systemd unit naming the PREFIX paths, never
 * the DESTDIR ones; the unit passes systemd's own check where systemd-analyze exists. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "persist_util.h"

namespace {

std::string buildDir() {
    return std::filesystem::path(KELVO_SERVER_BIN).parent_path().string();
}

/* Runs a shell command line; its exit status and everything it printed. */
int shell(const std::string &cmd, std::string *out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int install(const std::string &prefix, const std::string &destdir, std::string *out) {
    return shell("PREFIX='" + prefix + "' DESTDIR='" + destdir +
                     "' '" KELVO_SOURCE_DIR "/scripts/install.sh' '" + buildDir() + "'",
                 out);
}

mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char *b :
             {"kelvo-server", "kelvo-cli", "kelvo-benchmark", "kelvo-check-aof", "kelvo-check-rdb"})
            if (access((buildDir() + "/" + b).c_str(), X_OK) != 0)
                GTEST_SKIP() << b << " is not built";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(InstallTest, StagedInstallPlacesEveryFileAndNamesOnlyPrefixPaths) {
    std::string out;
    ASSERT_EQ(install("/opt/kelvo", dir_, &out), 0) << out;
    const std::string root = dir_ + "/opt/kelvo";
    for (const char *b :
         {"kelvo-server", "kelvo-cli", "kelvo-benchmark", "kelvo-check-aof", "kelvo-check-rdb"}) {
        SCOPED_TRACE(b);
        EXPECT_EQ(modeOf(root + "/bin/" + b), 0755u);
        EXPECT_EQ(readFile(root + "/bin/" + b), readFile(buildDir() + "/" + b));
    }
    EXPECT_EQ(modeOf(root + "/etc/kelvo/kelvo.conf"), 0644u);
    EXPECT_EQ(readFile(root + "/etc/kelvo/kelvo.conf"), readFile(KELVO_SOURCE_DIR "/kelvo.conf"));
    std::string unit = readFile(root + "/lib/systemd/system/kelvo-server.service");
    EXPECT_NE(
        unit.find("\nExecStart=/opt/kelvo/bin/kelvo-server /opt/kelvo/etc/kelvo/kelvo.conf\n"),
        std::string::npos)
        << unit;
    EXPECT_EQ(unit.find(dir_), std::string::npos) << "the staging directory leaked into the unit";
    EXPECT_EQ(unit.find("@BINDIR@"), std::string::npos);
    EXPECT_EQ(unit.find("@CONFDIR@"), std::string::npos);

    /* An edited configuration survives a second install; the new one lands beside it. */
    persist::writeFile(root + "/etc/kelvo/kelvo.conf", "port 7000\n");
    ASSERT_EQ(install("/opt/kelvo", dir_, &out), 0) << out;
    EXPECT_EQ(readFile(root + "/etc/kelvo/kelvo.conf"), "port 7000\n");
    EXPECT_EQ(readFile(root + "/etc/kelvo/kelvo.conf.new"),
              readFile(KELVO_SOURCE_DIR "/kelvo.conf"));

    /* PREFIX /usr puts the configuration in /etc. */
    ASSERT_EQ(install("/usr", dir_ + "/system", &out), 0) << out;
    EXPECT_EQ(modeOf(dir_ + "/system/etc/kelvo/kelvo.conf"), 0644u);
    EXPECT_NE(readFile(dir_ + "/system/usr/lib/systemd/system/kelvo-server.service")
                  .find("\nExecStart=/usr/bin/kelvo-server /etc/kelvo/kelvo.conf\n"),
              std::string::npos);
}

/* Installed for real under a temporary PREFIX, the unit is one systemd accepts without a
 * single warning, and the installed server runs. */
TEST_F(InstallTest, UnitPassesSystemdVerification) {
    std::string out;
    ASSERT_EQ(install(dir_, "", &out), 0) << out;
    ASSERT_EQ(shell("'" + dir_ + "/bin/kelvo-server' --version", &out), 0) << out;
    EXPECT_EQ(out.rfind("Kelvo server v=", 0), 0u) << out;
    if (shell("command -v systemd-analyze", &out) != 0) GTEST_SKIP() << "no systemd-analyze";
    int code = shell(
        "systemd-analyze verify '" + dir_ + "/lib/systemd/system/kelvo-server.service'", &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "");
}

} // namespace
