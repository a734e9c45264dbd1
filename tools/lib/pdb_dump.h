// The readable form of a message store: one block per record, in UTF-8.
#ifndef VANDREL_TOOLS_LIB_PDB_DUMP_H_
#define VANDREL_TOOLS_LIB_PDB_DUMP_H_

#include <string>

#include "palmdb/message_store.h"

namespace vandrel {

// A line for the database, then for every record its header fields (area, date, from, origin
// address, to, subject, MsgId, ReplyId, attribute), an empty line, the text and an empty line.
// Texts are converted from code page 1251.
std::string DumpFidoDb(const MessageStore& db, const std::string& title);

}  // namespace vandrel

#endif  // VANDREL_TOOLS_LIB_PDB_DUMP_H_
