// Who the player is: the portable part (see identity.h).
#include "privacy/identity.h"

#include <cstring>

// Cuts the field at the first comma, expands each "&" and trims last: "& Doe ,Room 1" with login
// "ann" gives "Ann Doe".
std::string zudiag_identity_full_name(const char *gecos, const char *login) {
    if (gecos == nullptr) {
        return std::string();
    }
    const char *comma = strchr(gecos, ',');
    std::string field(gecos, comma != nullptr ? (size_t)(comma - gecos) : strlen(gecos));
    std::string name;
    for (char c : field) {
        if (c == '&' && login != nullptr && login[0] != '\0') {
            name += login;
            size_t first = name.size() - strlen(login);
            // Only a to z is raised, whatever the locale; a login that begins with another byte
            // goes in unchanged.
            if (name[first] >= 'a' && name[first] <= 'z') {
                name[first] = (char)(name[first] - 'a' + 'A');
            }
        } else {
            name += c;
        }
    }
    size_t start = name.find_first_not_of(" \t");
    // Nothing but blanks, or nothing at all: substr would throw on npos.
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = name.find_last_not_of(" \t");
    return name.substr(start, end - start + 1);
}
