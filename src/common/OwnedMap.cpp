/*
 * Empties a JSON object by removing each key in turn, deleting each removed child only on request.
 */
#include "common/OwnedMap.h"

#include <string>
#include <vector>

#include "common/JsonNode.h"

void ownedMapClear(JsonHash& object, bool deleteChildren)
{
    std::vector<std::string> keys;
    object.keys(keys);
    for (const std::string& key : keys) {
        JsonNode* child = object.remove(key);
        if (deleteChildren)
            delete child;
    }
}
