// Readers of POP3 replies: pure functions from the bytes of one reply (its
// status line included) to values, for the client and its fuzz target. No
// input makes them read past the reply, allocate more than the bounds given,
// or take more than linear time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavik {

// What a scan listing ("LIST", RFC 1939 section 5) tells, kept from one
// listing to the next by the client.
struct TScanListing {
  // Number of the last message listed; 0 for an empty mailbox; -1 while no
  // listing has been read, or when its last line had no usable number.
  std::int32_t Count = -1;
  // The last line's number is above the bound: Count is -1.
  bool TooLong = false;
  // Size in octets by message number; entry 0 holds 0.
  std::vector<std::int32_t> Sizes;
  // By number: given by a line of the listing.
  std::vector<bool> Listed;
};

// Reads the multi-line reply of LIST into listing. Lines end as the client
// splits them (CR LF, CR or LF; a NUL ends the reply). The message count is
// the number of the last line; a listing of fewer than three lines (status,
// terminator) is an empty mailbox. A count above maxCount sets TooLong and
// leaves Sizes and Listed as they were; so does a count of -1 or 0 from an
// unusable last line. Otherwise each line "n size" sets entry n, and a line
// with a smaller number than the one before cuts the entries above it, as
// if the array were resized to each line's number + 1 in turn (computed in
// one pass); an entry that no line wrote keeps its previous size only when
// no line had a smaller number.
void ReadScanListing(std::string_view reply, std::int32_t maxCount, TScanListing& listing);

// The ids of the multi-line reply of UIDL (RFC 1939 section 7) by message
// number, count entries (entry 0 empty). An id is kept only when it is
// valid (1 to 70 characters 0x21 to 0x7E), its number is below count and
// listed, and neither its number nor the id itself appears twice: an id two
// messages share names neither.
std::vector<std::string> UniqueIdsOfReply(std::string_view reply, std::size_t count,
                                             const std::vector<bool>& listed);

// The capability lines of a CAPA reply (RFC 2449 section 5), trimmed of
// spaces, empty lines left out.
std::vector<std::string> CapabilitiesOfReply(std::string_view reply);

// A positive reply about one message, "+OK n rest" (LIST n, UIDL n): true
// with its number and the text after the space that ends the number (the
// reply trimmed of its line end and of spaces at both ends); false for any
// other reply.
bool OneMessageOfReply(std::string_view reply, std::int32_t& number, std::string_view& rest);

// The reply of STAT (RFC 1939 section 5), "+OK nn mm": true with the
// number of messages nn (0 or more); false for any other reply.
bool DropCountOfReply(std::string_view reply, std::int32_t& count);

// A valid id of UIDL: 1 to 70 characters 0x21 to 0x7E.
bool ValidUniqueId(std::string_view id);

}  // namespace mavik
