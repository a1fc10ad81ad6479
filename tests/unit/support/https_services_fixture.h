// Starts tests/lib/https_services.py (local HTTPS services on loopback) for a
// GoogleTest case and always stops and reaps it. See that script's docstring
// for the state directory layout and the config.json keys.
#pragma once

#include <sys/types.h>

#include <string>

// Makes the build's test port this process's own, once per process: in a
// network namespace of its own with loopback up and the machine's
// ping_group_range (what tests/lib/own_network.sh gives the Python tests), so
// tests on the port run in parallel; where no namespace can be made (not
// root, or QDT_OWN_NETWORK=off), by holding the port's lock file
// (${TMPDIR:-/tmp}/qdt-test-port-PORT.lock) until the process ends. Returns
// the port, or 0 with the reason in *error.
int qdt_own_test_port(std::string *error);

class QdtHttpsServices {
  public:
    QdtHttpsServices() = default;
    QdtHttpsServices(const QdtHttpsServices &) = delete;
    QdtHttpsServices &operator=(const QdtHttpsServices &) = delete;
    ~QdtHttpsServices() {
        stop();
    }

    // Starts the services on port (0: a free port) and waits until they listen.
    // other_ca: present a certificate from a second, untrusted CA. On failure
    // returns false with the reason in *error and leaves nothing running.
    bool start(int port, bool other_ca, std::string *error);
    // Starts the services on the build's test port (ZUDIAG_TEST_PORT), where
    // the program's compiled-in hosts reach them, once qdt_own_test_port has
    // made that port this process's own.
    bool start_on_test_port(std::string *error);
    // SIGTERM, bounded wait, SIGKILL if needed; removes the state directory.
    void stop();

    // Replaces config.json (read again by the server on every request).
    void configure(const std::string &json) const;
    // Number of recorded requests, and the JSON record / body of request i (1-based).
    int request_count() const;
    std::string request_record(int i) const;
    std::string request_body(int i) const;
    // Contents of connections.log ("ok FAMILY" / "fail FAMILY REASON" lines).
    std::string connections() const;

    int port() const {
        return port_;
    }
    const std::string &dir() const {
        return dir_;
    }
    std::string ca_file() const {
        return dir_ + "/ca.pem";
    }
    std::string ca_dir() const {
        return dir_ + "/ca-hashed";
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};
