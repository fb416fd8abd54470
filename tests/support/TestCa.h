/*
 * Builds a self-signed CA by running the openssl command, with every file kept in one private
 * TempDir. issue signs a request with openssl x509, passing an extension file only when
 * alternative names are given. issueExpired instead goes through openssl ca with a config it
 * writes, because that command accepts explicit start and end dates. Callers and later steps find
 * every file through file(), under names built from a stem. Each command runs through run(), which
 * records a fatal failure with the command's error output. Since ASSERT_TRUE returns only from run
 * itself, the calling method still goes on to its next command.
 */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace testsupport {

// A certificate authority for one test program, made with the openssl
// command in its own temporary directory, that issues certificates for chosen
// host names.
//
//   testsupport::TestCa ca;
//   ca.issue("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
//   ca.file("server.pem"), ca.file("server.key"), ca.file("ca.pem")
class TestCa {
public:
    explicit TestCa(const std::string& name = "Test CA")
    {
        // The CA key is written unencrypted (-nodes), so the later signing steps need no
        // passphrase.
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-subj",
             "/CN=" + name, "-days", "30", "-out", file("ca.pem")});
    }

    std::string file(const std::string& name) const { return dir_.file(name); }

    // <stem>.pem and <stem>.key; `altNames` as for subjectAltName, or "".
    void issue(const std::string& stem, const std::string& subject, const std::string& altNames)
    {
        run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", file(stem + ".key"), "-subj",
             subject, "-out", file(stem + ".csr")});
        std::vector<std::string> sign = {"openssl", "x509",         "-req",    "-in",          file(stem + ".csr"),
                                         "-CA",     file("ca.pem"), "-CAkey",  file("ca.key"), "-CAcreateserial",
                                         "-days",   "30",           "-sha256", "-out",         file(stem + ".pem")};
        // With altNames empty, no -extfile is passed and the certificate carries no subjectAltName
        // extension.
        if (!altNames.empty()) {
            dir_.write(stem + ".ext", "subjectAltName=" + altNames + "\n");
            sign.insert(sign.end(), {"-extfile", file(stem + ".ext")});
        }
        run(sign);
    }

    // As issue, with a validity that ended in 2020.
    void issueExpired(const std::string& stem, const std::string& subject, const std::string& altNames)
    {
        run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", file(stem + ".key"), "-subj",
             subject, "-out", file(stem + ".csr")});
        // openssl ca needs a database file and a serial file. Each call rewrites both, so the
        // serial starts at 1000 again, and unique_subject = no lets the same subject be signed
        // more than once.
        dir_.write("index.txt", "");
        dir_.write("serial", "1000\n");
        dir_.write(stem + ".cnf", "[ca]\ndefault_ca = test\n[test]\ndir = " + dir_.path() +
                                      "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                                      "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                                      "x509_extensions = names\n[anything]\ncommonName = supplied\n[names]\n" +
                                      (altNames.empty() ? std::string() : "subjectAltName = " + altNames + "\n"));
        // The fixed -startdate and -enddate override the config's validity. The certificate gets a
        // one-day window that lies wholly in the past.
        run({"openssl", "ca", "-batch", "-notext", "-config", file(stem + ".cnf"), "-cert", file("ca.pem"), "-keyfile",
             file("ca.key"), "-in", file(stem + ".csr"), "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
             "-out", file(stem + ".pem")});
    }

    // Copies the CA certificate into `directory` as a hashed certificate directory.
    void installInto(const std::string& directory) const
    {
        run({"mkdir", "-p", directory});
        run({"cp", file("ca.pem"), directory + "/test-ca.pem"});
        // Rehash adds the hash-named links that lookups in a hashed directory use; the copied file
        // alone would not be found that way.
        run({"openssl", "rehash", directory});
    }

    static void run(const std::vector<std::string>& argv)
    {
        ChildResult result = runProgram(argv);
        ASSERT_TRUE(result.exited && result.exitStatus == 0) << argv[0] << " " << argv[1] << ": " << result.err;
    }

private:
    TempDir dir_;
};

} // namespace testsupport
