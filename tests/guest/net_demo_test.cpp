// ostrevan-example's network demo against peers on loopback: a python3 echo
// server and `openssl s_server -rev` with a throwaway certificate that only
// SSL_CERT_FILE makes trusted. Without their ports the demo skips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/system/net_peers.h"

using corvath::testing::LoopbackPeer;
using corvath::testing::RunProcess;

TEST(ExampleGuestNet, EchoLookUpAndTlsAgainstLoopbackPeers) {
  corvath::testing::TempDir home("corvath-net-demo");
  corvath::testing::TempDir work("corvath-net-certs");
  const std::string cert = (work.path / "peer.pem").string(), key = (work.path / "peer.key").string();
  // Makes a self-signed certificate for localhost. -nodes leaves the key unencrypted, so the
  // server can start without asking for a passphrase.
  const auto made = RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  LoopbackPeer echo, tls;
  ASSERT_TRUE(echo.StartPython(corvath::testing::kPythonEcho));
  // The {port} placeholder stands for the listening port, which port() reports afterwards. With
  // -rev the server sends each line back reversed.
  ASSERT_TRUE(tls.StartListening(
      {"openssl", "s_server", "-quiet", "-rev", "-accept", "127.0.0.1:{port}", "-cert", cert, "-key", key}));

  std::vector<std::string> env = corvath::testing::HomeEnvironment(home.path);
  env.push_back("RUNTIME_NO_POPUP=1");
  // The plain environment is kept unchanged for the last run, which must see neither port.
  std::vector<std::string> withPeers = env;
  withPeers.push_back("EXAMPLE_NET_ECHO_PORT=" + std::to_string(echo.port()));
  withPeers.push_back("EXAMPLE_NET_SSL_PORT=" + std::to_string(tls.port()));
  // Must stay the last entry, because the untrusted run replaces it through back().
  withPeers.push_back("SSL_CERT_FILE=" + cert);
  const auto run = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, withPeers);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // "rouqlev" is "velquor" reversed, so the text made the full trip through the TLS connection and
  // back.
  EXPECT_NE(run.out.find("[guest] net demo: connect 0, echo ping, getaddrinfo 127.0.0.1, ssl 0, read rouqlev\n"),
            std::string::npos)
      << run.out << run.err;

  // The same peer is refused when nothing makes its certificate trusted.
  std::vector<std::string> untrusted = withPeers;
  // none.pem is not created, so the variable names a missing file and the self-signed certificate
  // has nothing to vouch for it. The ports stay the same, so the echo part must still succeed
  // while the TLS part gives -1 and reads nothing.
  untrusted.back() = "SSL_CERT_FILE=" + (work.path / "none.pem").string();
  const auto refused = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, untrusted);
  ASSERT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_NE(refused.out.find("[guest] net demo: connect 0, echo ping, getaddrinfo 127.0.0.1, ssl -1, read \n"),
            std::string::npos)
      << refused.out << refused.err;

  // The peers are still set up here, but without the port variables the guest has to report a skip
  // and still exit with 0.
  const auto skipped = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(skipped.exitCode, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("[guest] net demo: skipped\n"), std::string::npos) << skipped.out;
}
