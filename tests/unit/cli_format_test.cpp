/* kelvo-cli's reply formatting, option parsing and line splitting. Replies are built by the
 * client library's reader from protocol bytes, so each case states the wire form. */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvo.h" /* first: it declares what the client headers share with the server */

#include "cli_format.h"
#include "cli_help.h"
#include "kelvocli.h"
#include "sds.h"
#include "zmalloc.h"

namespace {

/* Parses one complete reply from wire bytes; null when they do not hold one. */
kelvoReply *parseReply(std::string_view wire) {
    kelvoReader *r = kelvoReaderCreate();
    void *reply = nullptr;
    if (kelvoReaderFeed(r, wire.data(), wire.size()) != KELVO_OK ||
        kelvoReaderGetReply(r, &reply) != KELVO_OK)
        reply = nullptr;
    kelvoReaderFree(r);
    return static_cast<kelvoReply *>(reply);
}

std::string format(std::string_view wire, int output) {
    kelvoReply *r = parseReply(wire);
    if (r == nullptr) return "<no reply>";
    sds s = cliFormatReply(r, output);
    std::string out(s, sdslen(s));
    sdsfree(s);
    freeReplyObject(r);
    return out;
}

struct FormatCase {
    std::string_view wire, human, raw;
};

const FormatCase kFormatCases[] = {
    {":1\r\n", "(integer) 1\n", "1\n"},
    {":-9223372036854775808\r\n", "(integer) -9223372036854775808\n", "-9223372036854775808\n"},
    {"$-1\r\n", "(nil)\n", "\n"},
    {"*-1\r\n", "(nil)\n", "\n"},
    {"+OK\r\n", "OK\n", "OK\n"},
    {"-ERR unknown command 'FOO'\r\n", "(error) ERR unknown command 'FOO'\n",
     "ERR unknown command 'FOO'\n"},
    {"$3\r\nbar\r\n", "\"bar\"\n", "bar\n"},
    {"$0\r\n\r\n", "\"\"\n", "\n"},
    /* Escapes: quote, backslash, controls and bytes outside printable ASCII. */
    {std::string_view("$10\r\na\"b\\c\n\r\t\x01\xff\r\n", 17),
     "\"a\\\"b\\\\c\\n\\r\\t\\x01\\xff\"\n", std::string_view("a\"b\\c\n\r\t\x01\xff\n", 11)},
    {std::string_view("$3\r\na\0b\r\n", 10), "\"a\\x00b\"\n", std::string_view("a\0b\n", 4)},
    /* UTF-8 text stays as it is in quotes; bytes that are not a printable character
     * (invalid, overlong, a surrogate, a C1 control) are escaped one by one. */
    {"$9\r\nh\xc3\xa9llo\xe2\x9c\x93\r\n", "\"h\xc3\xa9llo\xe2\x9c\x93\"\n",
     "h\xc3\xa9llo\xe2\x9c\x93\n"},
    {"$10\r\n\xc3(\xc0\xaf\xed\xa0\x80\xc2\x85\xf0\r\n",
     "\"\\xc3(\\xc0\\xaf\\xed\\xa0\\x80\\xc2\\x85\\xf0\"\n",
     "\xc3(\xc0\xaf\xed\xa0\x80\xc2\x85\xf0\n"},
    /* Text of lines (INFO, CLIENT LIST) prints as its lines, nested ones under their number;
     * a control byte keeps it quoted. */
    {"$19\r\n# Server\r\nos:\xc3\xa9 x\r\n\r\n", "# Server\nos:\xc3\xa9 x\n",
     "# Server\r\nos:\xc3\xa9 x\r\n\n"},
    {"*2\r\n$3\r\na\nb\r\n:1\r\n", "1) a\n   b\n2) (integer) 1\n", "a\nb\n1\n"},
    {"$3\r\na\n\x01\r\n", "\"a\\n\\x01\"\n", "a\n\x01\n"},
    {"*0\r\n", "(empty list or set)\n", "\n"},
    {"*3\r\n$1\r\na\r\n:2\r\n$-1\r\n", "1) \"a\"\n2) (integer) 2\n3) (nil)\n", "a\n2\n\n"},
    /* Nested arrays continue under their number. */
    {"*3\r\n$1\r\na\r\n*2\r\n$1\r\nb\r\n*2\r\n:1\r\n-ERR x\r\n*0\r\n",
     "1) \"a\"\n"
     "2) 1) \"b\"\n"
     "   2) 1) (integer) 1\n"
     "      2) (error) ERR x\n"
     "3) (empty list or set)\n",
     "a\nb\n1\nERR x\n\n"},
};

TEST(CliFormat, HumanAndRawFormsOfEveryReplyType) {
    for (const auto &c : kFormatCases) {
        SCOPED_TRACE(std::string(c.wire));
        EXPECT_EQ(format(c.wire, CLI_OUTPUT_HUMAN), c.human);
        EXPECT_EQ(format(c.wire, CLI_OUTPUT_RAW), c.raw);
    }
}

/* Reading and formatting give back every byte they take (no test macros inside the
 * measured loop: they allocate through the same counter). */
TEST(CliFormat, ReadingAndFormattingReleaseEverything) {
    size_t used = zmalloc_used_memory();
    for (const auto &c : kFormatCases) {
        kelvoReply *r = parseReply(c.wire);
        for (int output : {CLI_OUTPUT_HUMAN, CLI_OUTPUT_RAW})
            if (r != nullptr) sdsfree(cliFormatReply(r, output));
        freeReplyObject(r);
    }
    EXPECT_EQ(zmalloc_used_memory(), used);
}

TEST(CliFormat, NumbersAreRightAlignedToTheWidestIndex) {
    std::string wire = "*10\r\n";
    for (int i = 0; i < 9; i++)
        wire += ":0\r\n";
    wire += "*2\r\n:1\r\n:2\r\n";
    std::string want;
    for (int i = 1; i <= 9; i++)
        want += " " + std::to_string(i) + ") (integer) 0\n";
    want += "10) 1) (integer) 1\n    2) (integer) 2\n";
    EXPECT_EQ(format(wire, CLI_OUTPUT_HUMAN), want);
}

struct OptionsCase {
    std::vector<const char *> argv; /* argv[0] included */
    int first;                      /* index of the command's first word */
    cliConfig want;
};

const OptionsCase kOptionsCases[] = {
    {{"cli"}, 1, {}},
    {{"cli", "ping"}, 1, {}},
    {{"cli", "-h", "10.0.0.1", "-p", "7000", "-n", "3", "-a", "pw", "get", "k"},
     9,
     {.hostip = "10.0.0.1", .hostport = 7000, .auth = "pw", .dbnum = 3}},
    {{"cli", "-s", "/tmp/k.sock", "-r", "-1", "-i", "0.5", "-x", "--raw", "set", "k"},
     9,
     {.hostsocket = "/tmp/k.sock",
      .repeat = -1,
      .interval = 0.5,
      .stdinarg = 1,
      .output = CLI_OUTPUT_RAW}},
    /* Options end at the command: "-5" is an argument. */
    {{"cli", "--no-raw", "incrby", "k", "-5"}, 2, {.output = CLI_OUTPUT_HUMAN}},
};

/* Out of range, not a number, a missing value, an unknown option. */
const std::vector<const char *> kRejectedOptions[] = {
    {"cli", "-p", "0"},  {"cli", "-p", "65536"}, {"cli", "-p", "12x"},
    {"cli", "-n", "-1"}, {"cli", "-r", "-2"},    {"cli", "-i", "nan"},
    {"cli", "-i", "-1"}, {"cli", "-p"},          {"cli", "--bogus", "ping"},
};

std::string joined(const std::vector<const char *> &argv) {
    std::string line;
    for (const char *a : argv)
        line += std::string(a) + " ";
    return line;
}

int parse(cliConfig *cfg, const std::vector<const char *> &argv, char *err, size_t errlen) {
    std::vector<char *> copy;
    for (const char *a : argv)
        copy.push_back(const_cast<char *>(a));
    return cliParseOptions(cfg, static_cast<int>(copy.size()), copy.data(), err, errlen);
}

TEST(CliFormat, OptionsAreParsedUpToTheCommand) {
    for (const auto &c : kOptionsCases) {
        SCOPED_TRACE(joined(c.argv));
        cliConfig cfg;
        char err[256] = "";
        ASSERT_EQ(parse(&cfg, c.argv, err, sizeof(err)), c.first) << err;
        EXPECT_STREQ(cfg.hostip, c.want.hostip);
        EXPECT_EQ(cfg.hostport, c.want.hostport);
        EXPECT_STREQ(cfg.hostsocket, c.want.hostsocket);
        EXPECT_STREQ(cfg.auth, c.want.auth);
        EXPECT_EQ(cfg.dbnum, c.want.dbnum);
        EXPECT_EQ(cfg.repeat, c.want.repeat);
        EXPECT_EQ(cfg.interval, c.want.interval);
        EXPECT_EQ(cfg.stdinarg, c.want.stdinarg);
        EXPECT_EQ(cfg.output, c.want.output);
    }
    for (const auto &argv : kRejectedOptions) {
        SCOPED_TRACE(joined(argv));
        cliConfig cfg;
        char err[256] = "";
        EXPECT_EQ(parse(&cfg, argv, err, sizeof(err)), -1);
        EXPECT_NE(err[0], '\0');
    }
}

TEST(CliFormat, BadOptionMessagesNameTheOption) {
    cliConfig cfg;
    char err[256];
    const char *a1[] = {"cli", "-p", "abc"};
    ASSERT_EQ(cliParseOptions(&cfg, 3, const_cast<char **>(a1), err, sizeof(err)), -1);
    EXPECT_STREQ(err, "Invalid value for -p: 'abc'");
    const char *a2[] = {"cli", "-q"};
    ASSERT_EQ(cliParseOptions(&cfg, 2, const_cast<char **>(a2), err, sizeof(err)), -1);
    EXPECT_STREQ(err, "Unrecognized option or bad number of args for: '-q'");
}

struct SplitCase {
    const char *line;
    std::vector<std::string> args; /* empty with ok = false: rejected */
    bool ok;
};

/* The interactive mode splits lines the way a shell user expects. */
const SplitCase kSplitCases[] = {
    {"set key value", {"set", "key", "value"}, true},
    {"  get   k  ", {"get", "k"}, true},
    {"", {}, true},
    {"set k \"hello world\"", {"set", "k", "hello world"}, true},
    {"set k \"a\\nb\\t\\\"q\\\"\\x41\"", {"set", "k", "a\nb\t\"q\"A"}, true},
    {"set k 'it\\'s \"raw\" \\n'", {"set", "k", "it's \"raw\" \\n"}, true},
    {"set k \"\"", {"set", "k", ""}, true},
    {"set k \"unterminated", {}, false},
    {"set k 'unterminated", {}, false},
    {"set k \"closed\"glued", {}, false}, /* a closing quote must end the word */
};

TEST(CliFormat, LinesSplitIntoArgumentsWithQuotesAndEscapes) {
    for (const auto &c : kSplitCases) {
        SCOPED_TRACE(c.line);
        int argc = -1;
        sds *argv = sdssplitargs(c.line, &argc);
        if (!c.ok) {
            EXPECT_EQ(argv, nullptr);
            continue;
        }
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++)
            got.emplace_back(argv[i], sdslen(argv[i]));
        EXPECT_EQ(got, c.args);
        sdsfreesplitres(argv, argc);
    }
}

/* The hint names the arguments still to type; optional parts stay shown. */
TEST(CliHelp, HintShowsTheArgumentsStillToType) {
    const std::pair<const char *, const char *> cases[] = {
        {"set", " key value [EX seconds] [PX milliseconds] [NX|XX]"},
        {"SET ", "key value [EX seconds] [PX milliseconds] [NX|XX]"},
        {"set k", " value [EX seconds] [PX milliseconds] [NX|XX]"},
        {"set k ", "value [EX seconds] [PX milliseconds] [NX|XX]"},
        {"set k v EX 10 ", "[EX seconds] [PX milliseconds] [NX|XX]"},
        {"del a b c ", "[key ...]"},
        {"linsert k before ", "pivot value"},
        {"get k", ""},
        {"ping ", ""},
        {"nosuch ", ""},
        {"set \"open", ""},
        {"", ""},
    };
    for (const auto &[line, hint] : cases) {
        SCOPED_TRACE(line);
        sds h = cliHint(line);
        EXPECT_EQ(std::string(h, sdslen(h)), hint);
        sdsfree(h);
    }
}

TEST(CliHelp, CompletionAndHelpTexts) {
    sds m[kCliNumCommands];
    ASSERT_EQ(cliCompleteCommand("hg", m, kCliNumCommands), 2u);
    EXPECT_STREQ(m[0], "hget");
    EXPECT_STREQ(m[1], "hgetall");
    sdsfree(m[0]);
    sdsfree(m[1]);
    ASSERT_EQ(cliCompleteCommand("ZREVRAN", m, kCliNumCommands), 3u);
    EXPECT_STREQ(m[0], "ZREVRANGE");
    for (size_t i = 0; i < 3; i++)
        sdsfree(m[i]);
    EXPECT_EQ(cliCompleteCommand("zz", m, kCliNumCommands), 0u);

    sds h = cliHelpText(sdsempty(), "get");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h), "\n  GET key\n  summary: The string value of a key, or nil.\n"
                              "  group: string\n\n");
    sdsfree(h);
    h = cliHelpText(sdsempty(), "@connection");
    ASSERT_NE(h, nullptr);
    const std::string first =
        "  AUTH password\n      Authenticate to the server.\n  ECHO message\n";
    EXPECT_EQ(std::string(h).substr(0, first.size()), first);
    sdsfree(h);
    sds unknown = sdsempty();
    EXPECT_EQ(cliHelpText(unknown, "nosuch"), nullptr);
    EXPECT_EQ(cliHelpText(unknown, "@nosuch"), nullptr);
    sdsfree(unknown);
}

/* Every command of the server's table has help, and the syntax agrees with its arity: the
 * words outside brackets, plus the name, are the exact or the least argument count. Syntax
 * with alternatives ("a | b") is left out of the count. */
TEST(CliHelp, EveryServerCommandHasHelpMatchingItsArity) {
    initServerConfig();
    dictIterator *di = dictGetIterator(server.commands);
    dictEntry *de;
    int checked = 0;
    while ((de = dictNext(di)) != nullptr) {
        auto *cmd = static_cast<struct kelvoCommand *>(
            dictGetVal(de)); /* the client library has a function of that name */
        SCOPED_TRACE(cmd->name);
        const cliCommandHelp *help = cliFindCommand(cmd->name, strlen(cmd->name));
        ASSERT_NE(help, nullptr);
        int words = 0, depth = 0;
        bool alternatives = false;
        std::string params = help->params;
        for (size_t i = 0; i < params.size();) {
            size_t end = params.find(' ', i);
            if (end == std::string::npos) end = params.size();
            std::string w = params.substr(i, end - i);
            i = end + 1;
            if (w.empty()) continue;
            if (w == "|") alternatives = true;
            if (depth == 0 && w[0] != '[') words++;
            for (char ch : w)
                depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
        }
        if (alternatives) continue;
        EXPECT_EQ(words + 1, cmd->arity < 0 ? -cmd->arity : cmd->arity) << help->params;
        checked++;
    }
    dictReleaseIterator(di);
    EXPECT_GT(checked, 100);
}

} // namespace
