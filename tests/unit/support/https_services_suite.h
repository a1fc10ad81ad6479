// A GoogleTest suite against two local HTTPS services on loopback: one with a
// certificate from the CA the process trusts, one from another CA. Both start
// once for the suite; every test starts with an empty config.json and an
// empty diagnostic log, with the process-wide settings trusting the first
// service's CA and no proxy that could divert loopback transfers.
#pragma once

#include "frame/output_log.h"
#include "support/env_guard.h"
#include "support/https_services_fixture.h"

#include <gtest/gtest.h>

#include <string>

class QdtHttpsServicesSuite : public ::testing::Test {
  protected:
    inline static QdtHttpsServices *services = nullptr;
    inline static QdtHttpsServices *untrusted = nullptr;

    static void SetUpTestSuite() {
        // Both exist before either starts: after a failed start SetUp still
        // finds two (unstarted) services to refuse.
        std::string error;
        services = new QdtHttpsServices();
        untrusted = new QdtHttpsServices();
        if (!services->start(0, false, &error)) {
            FAIL() << error;
        }
        if (!untrusted->start(0, true, &error)) {
            FAIL() << error;
        }
    }
    static void TearDownTestSuite() {
        delete services;
        delete untrusted;
        services = untrusted = nullptr;
    }

    void SetUp() override {
        ASSERT_GT(services->port(), 0);
        ASSERT_GT(untrusted->port(), 0);
        services->configure("{}");
        zudiag_output_reset();
    }

    EnvGuard cert_file_{"SSL_CERT_FILE", services->ca_file().c_str()};
    EnvGuard cert_dir_{"SSL_CERT_DIR", nullptr};
    EnvGuard no_proxy_{"NO_PROXY", "*"};
    EnvGuard no_proxy_lower_{"no_proxy", "*"};
};
