// One owner for a cJSON tree: the tree is deleted with its last owner.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct zudiag_json_deleter {
    void operator()(cJSON *item) const {
        cJSON_Delete(item);
    }
};
using zudiag_json_ptr = std::unique_ptr<cJSON, zudiag_json_deleter>;
