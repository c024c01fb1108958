#include "comm/Easycurl.h"

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/comm/CommTestHarness.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using commtest::ReadText;
using commtest::ServletOptions;
using commtest::ServletServer;
using commtest::TestCertificates;
using testsupport::AgentHomeTest;
using testsupport::LogCapture;

constexpr char kCertPassword[] = "Kc9#p12-Zebra";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

mode_t FileMode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class EasycurlTest : public AgentHomeTest {
protected:
    void SetUp() override {
        AgentHomeTest::SetUp();
        m_log.emplace(m_temp.Path() / "transfer.log");
    }
    void TearDown() override {
        m_log.reset();
        AgentHomeTest::TearDown();
    }
    const TestCertificates& Certs() {
        return commtest::MadeOnce(m_certs, m_temp.Path() / "certs", kCertPassword);
    }
    std::string Log() const { return m_log->Text(); }

    std::optional<LogCapture> m_log;
    std::optional<TestCertificates> m_certs;
};

TEST(ResponseBufferTest, GrowsByTheRuleAndKeepsEveryByte) {
    ResponseBuffer buffer;
    EXPECT_EQ(buffer.Capacity, 10240);
    EXPECT_EQ(buffer.Length, 0);

    struct Step {
        std::size_t append;
        int32_t capacity;
    };
    // Fits while length + n stays below the capacity; a growth doubles the
    // block until it holds length + n + 1, up to the bound and its zero.
    constexpr std::size_t kMax = ResponseBuffer::kMaxLength;
    const Step steps[] = {{10239, 10240}, {1, 20480}, {10239, 20480},          {1, 40960},
                          {50000, 81920}, {0, 81920}, {kMax - 70480, kMax + 1}};
    std::string expected;
    for (const Step& step : steps) {
        std::string chunk(step.append, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>((expected.size() + i) * 31 + 7);
        ASSERT_TRUE(buffer.Append(chunk.data(), chunk.size()));
        expected += chunk;
        EXPECT_EQ(buffer.Capacity, step.capacity) << "after " << expected.size() << " bytes";
        ASSERT_EQ(buffer.Length, static_cast<int32_t>(expected.size()));
        EXPECT_EQ(0, std::memcmp(buffer.Data.get(), expected.data(), expected.size()));
    }
    EXPECT_FALSE(buffer.Overflowed);
    // One byte beyond the bound is refused whole and marks the buffer.
    const char byte = 'x';
    EXPECT_FALSE(buffer.Append(&byte, 1));
    EXPECT_TRUE(buffer.Overflowed);
    EXPECT_EQ(buffer.Length, static_cast<int32_t>(kMax));

    buffer.Clear();
    EXPECT_EQ(buffer.Length, 0);
    EXPECT_FALSE(buffer.Overflowed);
    EXPECT_EQ(buffer.Capacity, static_cast<int32_t>(kMax + 1));
    for (int32_t i = 0; i < buffer.Capacity; ++i)
        ASSERT_EQ(buffer.Data[i], 0) << "byte " << i;
}

TEST(ResponseBufferTest, RefusesHugeCountsBeforeReadingThem) {
    ResponseBuffer buffer;
    const char byte = 'x';
    ASSERT_TRUE(buffer.Append(&byte, 1));
    // The size check comes before any copy, so the huge count is never read.
    EXPECT_FALSE(buffer.Append(&byte, static_cast<std::size_t>(INT32_MAX)));
    EXPECT_FALSE(buffer.Append(&byte, SIZE_MAX));
    EXPECT_EQ(buffer.Length, 1);
}

TEST(EasycurlMappingTest, AuthenticationNumbersMapToLibcurlBits) {
    const std::pair<int32_t, long> cases[] = {{0, 1},  {1, 2}, {2, 8},       {3, 1},
                                              {-1, 1}, {4, 1}, {INT_MAX, 1}, {INT_MIN, 1}};
    for (const auto& [stored, bit] : cases)
        EXPECT_EQ(MapAuthMethod(stored), bit) << "method " << stored;
}

TEST_F(EasycurlTest, UrlIsSchemeServerPortAndPathWithNothingAddedOrEscaped) {
    struct Case {
        bool secure;
        const char* path;
        const char* server;
        uint16_t port;
        int32_t result;
        std::string url;
    };
    const Case cases[] = {
        {false, "/opalCommunicatorServer/DataPortServlet", "kestrel.example", 8080, 0,
         "http://kestrel.example:8080/opalCommunicatorServer/DataPortServlet"},
        {false, "/a b?x=%41", "127.0.0.1", 65535, 0, "http://127.0.0.1:65535/a b?x=%41"},
        {true, "/servlet", "10.1.2.3", 443, 0, "https://10.1.2.3:443/servlet"},
        {false, "", "host", 0, 0, "http://host:0"},
        {false, nullptr, "host", 80, -1, ""},
        {false, "/servlet", nullptr, 80, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CHTTP http;
        ASSERT_EQ(http.EnableSSL(c.secure ? 1 : 0), 0);
        EXPECT_EQ(http.SetServerInfo(c.path, c.server, c.port, nullptr, nullptr, 0), c.result);
        EXPECT_EQ(http.GetURL(), c.url);
        if (!c.url.empty()) {
            EXPECT_TRUE(Contains(Log(), "m_pszURL = " + c.url + ", [Easycurl.cpp|"));
        }
    }
    // Missing parts still end with the closing line.
    EXPECT_TRUE(Contains(Log(), "(-1) = SetServerInfo(), [Easycurl.cpp|"));
}

TEST_F(EasycurlTest, ProxyAddressKeepsTheFullPortAndNeedsAHost) {
    CHTTP http;
    EXPECT_EQ(http.SetProxyInfo("proxy.example", 65535, nullptr, nullptr, PROXY_TYPE_HTTP, 0), 0);
    EXPECT_EQ(http.GetProxyServerInfo(), "proxy.example:65535");
    EXPECT_TRUE(Contains(Log(), "m_pszProxyServerInfo=proxy.example:65535, [Easycurl.cpp|"));
    EXPECT_FALSE(Contains(Log(), "CURLOPT_PROXYUSERPWD"));

    CHTTP noHost;
    EXPECT_EQ(noHost.SetProxyInfo(nullptr, 8080, "user", "pw", PROXY_TYPE_HTTP, 0), -1);
    EXPECT_TRUE(noHost.GetProxyServerInfo().empty());
    EXPECT_TRUE(Contains(Log(), "(-1) = SetProxyInfo(), [Easycurl.cpp|"));
}

TEST_F(EasycurlTest, NoStatusBeforeATransferReadsAsOneHundred) {
    CHTTP http;
    EXPECT_EQ(http.GetHTTPCode(), 100);
}

TEST_F(EasycurlTest, CaCertificateInDerIsConvertedAndPemIsUsedAsItIs) {
    const TestCertificates& certs = Certs();
    const fs::path converted = Home() / "ZQCAPEM.cer";

    CHTTP pem;
    EXPECT_EQ(pem.SetCAInfo(certs.File("ca.pem").c_str()), 0);
    EXPECT_TRUE(pem.GetCAPemPath().empty());
    EXPECT_FALSE(fs::exists(converted));

    CHTTP der;
    EXPECT_EQ(der.SetCAInfo(certs.File("ca.der").c_str()), 0);
    EXPECT_EQ(der.GetCAPemPath(), converted.string());
    ASSERT_TRUE(fs::exists(converted));
    EXPECT_EQ(ReadText(converted), ReadText(certs.File("ca.pem")));
    EXPECT_TRUE(
        Contains(Log(), "SetCAInfo(" + certs.File("ca.der").string() + "), [Easycurl.cpp|"));
}

TEST_F(EasycurlTest, CaPathThatCannotBeOpenedFailsWithSixty) {
    const std::string missing = (Home() / "no-such-ca.cer").string();
    for (const char* path : {missing.c_str(), static_cast<const char*>(nullptr)}) {
        CHTTP http;
        EXPECT_EQ(http.SetCAInfo(path), ERR_EASYCURL_CA_PROBLEM);
    }
    EXPECT_TRUE(Contains(Log(), "BIO_read_filename Failed, [Easycurl.cpp|"));
    EXPECT_TRUE(Contains(Log(), "SetCAInfo(null), [Easycurl.cpp|"));
    EXPECT_FALSE(fs::exists(Home() / "ZQCAPEM.cer"));
}

TEST_F(EasycurlTest, ClientCertificateFilesAreCheckedAndConverted) {
    const TestCertificates& certs = Certs();
    const fs::path certPem = Home() / "ZQClientCert.PEM";
    const fs::path keyPem = Home() / "ZQClientCertPW.PEM";
    struct Case {
        const char* name;
        std::string path;
        const char* password;
        int32_t result;
        bool converted;
        const char* logLine;
    };
    const Case cases[] = {
        {"wrong password", certs.File("client.p12"), "wrong", ERR_EASYCURL_BAD_PASSWORD, false,
         "The client certificate is invalid, [Easycurl.cpp|"},
        // OpenSSL cannot tell changed content from a wrong password: both
        // fail the integrity check.
        {"changed content", certs.File("client-damaged.p12"), kCertPassword,
         ERR_EASYCURL_BAD_PASSWORD, false, "The client certificate is invalid"},
        {"no private key inside", certs.File("client-certonly.p12"), kCertPassword,
         ERR_EASYCURL_CERT_PROBLEM, false, "The client certificate is invalid"},
        {"cipher this OpenSSL does not offer", certs.File("client-legacy.p12"), kCertPassword,
         ERR_EASYCURL_CERT_PROBLEM, false, "The client certificate is invalid"},
        // Not PKCS#12 at all: libcurl gets the file as it is.
        {"truncated", certs.File("client-truncated.p12"), kCertPassword, 0, false, nullptr},
        {"PEM bundle", certs.File("client-bundle.pem"), kCertPassword, 0, false, nullptr},
        {"missing file", (Home() / "absent.p12").string(), kCertPassword, ERR_EASYCURL_FILE, false,
         "Failed to open client certificate file, [Easycurl.cpp|"},
        {"empty path", "", kCertPassword, ERR_EASYCURL_NO_CLIENT_CERT, false,
         "Client certificate is null, [Easycurl.cpp|"},
        {"right password", certs.File("client.p12"), kCertPassword, 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string("cipher this OpenSSL does not offer") && !fs::exists(c.path)) {
            ADD_FAILURE() << "openssl could not write a legacy PKCS#12 file";
            continue;
        }
        CHTTP http;
        EXPECT_EQ(http.SetClientCert(c.path.c_str(), c.password, "PEM"), c.result);
        EXPECT_EQ(fs::exists(certPem), c.converted);
        EXPECT_EQ(fs::exists(keyPem), c.converted);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(Contains(Log(), c.logLine)) << Log();
        }
        if (c.result == 0 && !c.converted) {
            EXPECT_TRUE(http.GetClientPemPath().empty());
            EXPECT_TRUE(http.GetClientKeyPemPath().empty());
        }
    }

    // The converted pair: the same certificate, and the key readable only by
    // the owner and only with the certificate password.
    EXPECT_EQ(ReadText(certPem), ReadText(certs.File("client.pem")));
    EXPECT_EQ(FileMode(keyPem), 0600u);
    const std::string key = ReadText(keyPem);
    EXPECT_TRUE(Contains(key, "-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    for (const char* password : {"wrong", kCertPassword}) {
        BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
        EVP_PKEY* loaded =
            PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password));
        EXPECT_EQ(loaded != nullptr, password == std::string(kCertPassword)) << password;
        EVP_PKEY_free(loaded);
        BIO_free(bio);
    }
}

TEST_F(EasycurlTest, NullClientCertificatePathFailsBeforeTouchingAnything) {
    CHTTP http;
    EXPECT_EQ(http.SetClientCert(nullptr, kCertPassword, nullptr), ERR_EASYCURL_NO_CLIENT_CERT);
    EXPECT_TRUE(Contains(Log(), "pszClientCert(null), pszCertPassword(), pszCertType(null) ["));
}

TEST_F(EasycurlTest, KeyFileIsPrivateEvenWhenAnOpenCopyWasLeftBehind) {
    const TestCertificates& certs = Certs();
    const fs::path keyPem = Home() / "ZQClientCertPW.PEM";
    testsupport::WriteFileBytes(keyPem, "stale");
    ::chmod(keyPem.c_str(), 0644);

    CHTTP http;
    ASSERT_EQ(http.SetClientCert(certs.File("client.p12").c_str(), kCertPassword, "PEM"), 0);
    EXPECT_EQ(FileMode(keyPem), 0600u);
    EXPECT_TRUE(Contains(ReadText(keyPem), "ENCRYPTED PRIVATE KEY"));
}

TEST_F(EasycurlTest, PasswordlessPkcs12GivesAKeyLibcurlCanLoadWithoutAPrompt) {
    const TestCertificates& certs = Certs();
    CHTTP http;
    ASSERT_EQ(http.SetClientCert(certs.File("client-nopass.p12").c_str(), nullptr, "PEM"), 0);
    const fs::path keyPem = Home() / "ZQClientCertPW.PEM";
    EXPECT_EQ(FileMode(keyPem), 0600u);
    EXPECT_TRUE(Contains(ReadText(keyPem), "-----BEGIN PRIVATE KEY-----"));
}

TEST_F(EasycurlTest, ResponseLargerThanTheFirstBlockArrivesWhole) {
    ServletServer server;
    ServletOptions options;
    options.Body = "bytes";
    options.Length = 3 * 10240 + 17;
    ASSERT_TRUE(server.Start(m_temp.Path(), options));

    CHTTP http;
    ASSERT_EQ(http.SetTimeOut(20), 0);
    ASSERT_EQ(http.SetServerInfo("/big", "127.0.0.1", server.Port(), nullptr, nullptr, 0), 0);
    const char body[] = "request";
    ASSERT_EQ(http.SetPostData(body, 7), 0);
    const ResponseBuffer* response = nullptr;
    ASSERT_EQ(http.DoRequest(response), 0);
    EXPECT_EQ(http.GetHTTPCode(), 200);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->Length, options.Length);
    for (int i = 0; i < options.Length; ++i)
        ASSERT_EQ(response->Data[i], static_cast<uint8_t>((i * 13 + 1) & 0xFF)) << "byte " << i;
    EXPECT_TRUE(Contains(Log(), "(0) = curl_easy_setopt(CURLOPT_POSTFIELDSIZE) size(7), ["));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Body, "request");
}

TEST_F(EasycurlTest, RefusedConnectionReportsNoStatus) {
    const uint16_t port = commtest::FindFreePort();
    CHTTP http;
    ASSERT_EQ(http.SetTimeOut(10), 0);
    ASSERT_EQ(http.SetServerInfo("/x", "127.0.0.1", port, nullptr, nullptr, 0), 0);
    const char body[] = "x";
    ASSERT_EQ(http.SetPostData(body, 1), 0);
    const ResponseBuffer* response = nullptr;
    EXPECT_EQ(http.DoRequest(response), 7); // could not connect
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Length, 0);
    EXPECT_EQ(http.GetHTTPCode(), 100);
    EXPECT_TRUE(
        Contains(Log(), "HTTP Code: 100, Available authentication method 0, [Easycurl.cpp|"));
}

} // namespace

TEST_F(EasycurlTest, ReadOnlyPemCopiesAreLeftAsTheyAreAndTheWriteFails) {
    const TestCertificates& certs = Certs();
    const fs::path caPem = Home() / "ZQCAPEM.cer";
    const fs::path keyPem = Home() / "ZQClientCertPW.PEM";
    testsupport::WriteFileBytes(caPem, "read-only CA copy");
    testsupport::WriteFileBytes(keyPem, "read-only key copy");
    ::chmod(caPem.c_str(), 0444);
    ::chmod(keyPem.c_str(), 0444);
    // The child writes the captured log too.
    ::chmod(m_log->File().c_str(), 0666);
    fs::permissions(certs.File("ca.der"), fs::perms::others_read, fs::perm_options::add);

    // A user who does not own the agent home converts into a directory of
    // its own instead, so the read-only copy is not even in its way.
    const fs::path run = m_temp.Path() / "run";
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), testsupport::NOBODY_UID, testsupport::NOGROUP_GID), 0);
    ::chmod(run.c_str(), 0700);
    struct Case {
        const char* name;
        bool unprivileged;
        int32_t result;
    } cases[] = {{"as root", false, ERR_EASYCURL_FILE}, {"as an unprivileged user", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto setCa = [&] {
            if (c.unprivileged)
                ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            CHTTP http;
            return http.SetCAInfo(certs.File("ca.der").c_str()) == c.result ? 0 : 1;
        };
        EXPECT_EQ(c.unprivileged ? testsupport::RunUnprivileged(setCa) : setCa(), 0);
        EXPECT_EQ(ReadText(caPem), "read-only CA copy");
    }
    EXPECT_TRUE(fs::exists(run / "opal-agent-setting/ZQCAPEM.cer"));
    CHTTP http;
    EXPECT_EQ(http.SetClientCert(certs.File("client.p12").c_str(), kCertPassword, "PEM"),
              ERR_EASYCURL_FILE);
    EXPECT_EQ(ReadText(keyPem), "read-only key copy");
    EXPECT_EQ(FileMode(keyPem), 0444u);
    EXPECT_TRUE(Contains(Log(), "Failed to open CA PEM FILE, [Easycurl.cpp|"));
    EXPECT_TRUE(Contains(Log(), "Failed to create client password, [Easycurl.cpp|"));
}

// In a shared program directory of the group-writable layout (root:G 2775), copies left by
// another administrator (here uid 64321, a user of the test's making) are
// never touched by a member's conversion: a user who does not own the agent
// home converts into a private directory of its own, in its runtime
// directory or, without one, in /tmp. Whatever another user planted at that
// directory's name is not used.
TEST_F(EasycurlTest, AMembersCopiesGoToItsOwnDirectoryAndNeverReplaceAnotherAdministrators) {
    if (!testsupport::CanActAsOtherUsers())
        GTEST_SKIP() << "needs root, to act as a member of a group";
    const TestCertificates& certs = Certs();
    const gid_t group = testsupport::UnusedGroupId();
    const uid_t otherAdmin = 64321;
    testsupport::ApplyGroupWritableModes(Home(), RegistryRootDir(), group);
    ::chmod(m_log->File().c_str(), 0666);
    fs::permissions(certs.File("client.p12"), fs::perms::others_read, fs::perm_options::add);
    fs::permissions(fs::path(certs.File("client.p12")).parent_path(), fs::perms::others_exec,
                    fs::perm_options::add);
    const fs::path certPem = Home() / "ZQClientCert.PEM";
    const fs::path keyPem = Home() / "ZQClientCertPW.PEM";
    for (const auto& [file, mode] : {std::pair{certPem, 0644u}, std::pair{keyPem, 0600u}}) {
        testsupport::WriteFileBytes(file, "theirs");
        ASSERT_EQ(::chown(file.c_str(), otherAdmin, group), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
    const fs::path run = m_temp.Path() / "run";
    const fs::path elsewhere = m_temp.Path() / "elsewhere";
    const fs::path tmpOwn = "/tmp/opal-agent-setting-" + std::to_string(testsupport::NOBODY_UID);
    const struct {
        const char* what;
        bool runtime;
        bool plantLink;
        int32_t result;
    } cases[] = {
        {"in the runtime directory", true, false, 0},
        {"a link planted at the private directory's name", true, true, ERR_EASYCURL_FILE},
        {"without a runtime directory", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(run);
        fs::remove_all(elsewhere);
        fs::create_directories(run);
        fs::create_directories(elsewhere);
        ASSERT_EQ(::chown(run.c_str(), testsupport::NOBODY_UID, testsupport::NOGROUP_GID), 0);
        ::chmod(run.c_str(), 0700);
        ::chmod(elsewhere.c_str(), 0777);
        if (c.plantLink) {
            fs::create_directory_symlink(elsewhere, run / "opal-agent-setting");
            ASSERT_EQ(::lchown((run / "opal-agent-setting").c_str(), otherAdmin, group), 0);
        }
        const int rc = testsupport::RunUnprivileged(
            [&] {
                if (c.runtime)
                    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
                else
                    ::unsetenv("XDG_RUNTIME_DIR");
                CHTTP http;
                return http.SetClientCert(certs.File("client.p12").c_str(), kCertPassword, "PEM") ==
                               c.result
                           ? 0
                           : 1;
            },
            {group});
        EXPECT_EQ(rc, 0);
        for (const fs::path& theirs : {certPem, keyPem}) {
            EXPECT_EQ(ReadText(theirs), "theirs");
            EXPECT_EQ(testsupport::OwnershipOf(theirs).uid, otherAdmin);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the link";
        if (c.result == 0) {
            const fs::path own = c.runtime ? run / "opal-agent-setting" : tmpOwn;
            EXPECT_EQ(testsupport::OwnershipOf(own),
                      (testsupport::FileOwnership{testsupport::NOBODY_UID, testsupport::NOGROUP_GID,
                                                  0700}));
            EXPECT_EQ(testsupport::OwnershipOf(own / "ZQClientCertPW.PEM").mode, 0600u);
            EXPECT_TRUE(Contains(ReadText(own / "ZQClientCertPW.PEM"), "ENCRYPTED PRIVATE KEY"));
        }
    }
    // The per-user directory in /tmp is the machine's; the test's copies go.
    fs::remove(tmpOwn / "ZQClientCert.PEM");
    fs::remove(tmpOwn / "ZQClientCertPW.PEM");
}
