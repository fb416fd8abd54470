#pragma once

class JsonHash;

// Empties an object. With deleteChildren the member nodes are deleted; without
// it they are only detached, for a caller that still holds (and now owns) them,
// e.g. the nodes of an earlier select().
void ownedMapClear(JsonHash& object, bool deleteChildren);
