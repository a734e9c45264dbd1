// The message store: records built from packed messages, their sort, and the output files.
#include "palmdb/palm_fido_db.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "fidopkt/fido_date.h"
#include "platform/bytes.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/strutil.h"

namespace vandrel {
namespace {

constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Date-time values of 0001-01-01 and 9999-12-31 + 1: outside them there is no calendar date.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTime = 2958466.0;
// How far past t + k a save looks for a free generated name before it gives up.
constexpr uint64_t kMaxNameProbes = 1000000;

// "05 Jan 03  09:07:03": 19 characters, so the NUL exactly fills the 20-byte field.
std::string FormatDateText(TDateTime value) {
  if (!std::isfinite(value) || value <= kMinDateTime || value >= kMaxDateTime) value = 0;
  DateTimeParts p = DecodeDateTime(value);
  return StrPrintf("%.2d %s %.2d  %.2d:%.2d:%.2d", p.day, kMonthNames[(p.month + 11) % 12],
                   p.year % 100, p.hour, p.minute, p.second);
}

std::string Hex8(uint32_t value) { return StrPrintf("%08X", value); }

// How much of a joined text fits, with its NUL, into TextLength: all of it, else up to the last
// line feed that fits (the line feed dropped), else as many bytes as fit.
size_t FittingTextSize(const std::string& text) {
  if (text.size() <= TPalmFidoDB::kMaxTextSize) return text.size();
  size_t lf = text.rfind('\n', TPalmFidoDB::kMaxTextSize);
  return lf == std::string::npos ? TPalmFidoDB::kMaxTextSize : lf;
}

// The order of Sort, computed once per record: area bytes, then the parsed DateText.
struct SortKey {
  const uint8_t* area;
  uint32_t area_size;
  TDateTime date;
  uint32_t index;
};

SortKey MakeSortKey(const TPalmRecord& record, uint32_t index) {
  SortKey key{record.Data.get(), 0, 0, index};
  // Records that came in through AddRecord may be short; take only the bytes they have.
  const auto* chars = reinterpret_cast<const char*>(record.Data.get());
  if (record.Size > TFidoRecordHeader::kAreaOffset) {
    size_t width = std::min<size_t>(record.Size - TFidoRecordHeader::kAreaOffset,
                                    TFidoRecordHeader::kAreaSize);
    std::string_view area = FieldText(chars + TFidoRecordHeader::kAreaOffset, width);
    key.area = record.Data.get() + TFidoRecordHeader::kAreaOffset;
    key.area_size = static_cast<uint32_t>(area.size());
  }
  if (record.Size > TFidoRecordHeader::kDateTextOffset) {
    size_t width = std::min<size_t>(record.Size - TFidoRecordHeader::kDateTextOffset,
                                    TFidoRecordHeader::kDateTextSize);
    // ParseFidoDate never throws; a text that does not parse gives 0 and sorts first.
    key.date = ParseFidoDate(FieldText(chars + TFidoRecordHeader::kDateTextOffset, width));
  }
  return key;
}

bool SortsBefore(const SortKey& a, const SortKey& b) {
  int c = std::memcmp(a.area, b.area, std::min(a.area_size, b.area_size));
  if (c != 0) return c < 0;
  if (a.area_size != b.area_size) return a.area_size < b.area_size;
  return a.date < b.date;
}

}  // namespace

TPalmFidoDB::TPalmFidoDB(Platform& platform) : TPalmDB(platform) {}

int TPalmFidoDB::AddMessage(const TFidoPktMessage& message) {
  TFidoRecordHeader header;
  header.SetMsgId(message.MsgId);
  header.SetReplyId(message.ReplyId);
  header.SetAttribute(message.Attribute);
  header.SetArea(message.Area);
  header.SetDateText(FormatDateText(message.DateTime));
  header.SetFromName(message.FromName);
  header.SetOriginAddr(message.OriginAddr);
  header.SetToName(message.ToName);
  header.SetSubject(message.Subject);

  size_t text_size = message.Lines.empty() ? 0 : message.Lines.size() - 1;
  for (std::string_view line : message.Lines) text_size += line.size();

  std::unique_ptr<TPalmRecord> record;
  if (text_size <= kMaxTextSize) {
    // The usual case: join straight into the record, one allocation.
    record = TPalmRecord::Allocate(static_cast<uint32_t>(TFidoRecordHeader::kSize + text_size + 1));
    uint8_t* out = record->Data.get() + TFidoRecordHeader::kSize;
    for (size_t i = 0; i < message.Lines.size(); ++i) {
      if (i > 0) *out++ = '\n';
      const std::string_view line = message.Lines[i];
      if (!line.empty()) std::memcpy(out, line.data(), line.size());
      out += line.size();
    }
    *out = 0;
  } else {
    std::string text;
    text.reserve(text_size);
    for (size_t i = 0; i < message.Lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += message.Lines[i];
    }
    text_size = FittingTextSize(text);
    record = TPalmRecord::Allocate(static_cast<uint32_t>(TFidoRecordHeader::kSize + text_size + 1));
    std::memcpy(record->Data.get() + TFidoRecordHeader::kSize, text.data(), text_size);
    record->Data[TFidoRecordHeader::kSize + text_size] = 0;
  }
  header.SetTextLength(static_cast<uint16_t>(text_size + 1));
  header.EncodeTo(record->Data.get());
  return AddRecord(std::move(record));
}

TFidoRecordHeader TPalmFidoDB::GetHeader(int index) const {
  const TPalmRecord& record = RecordAt(index);
  TFidoRecordHeader header;
  std::memcpy(header.bytes, record.Data.get(),
              std::min<size_t>(record.Size, TFidoRecordHeader::kSize));
  return header;
}

void TPalmFidoDB::SetHeader(int index, const TFidoRecordHeader& header) {
  TPalmRecord& record = RecordAt(index);
  // Every byte but TextLength, which belongs to the record's text and must keep agreeing with it.
  std::memcpy(record.Data.get(), header.bytes,
              std::min<size_t>(record.Size, TFidoRecordHeader::kTextLengthOffset));
}

std::string TPalmFidoDB::GetText(int index) const {
  const TPalmRecord& record = RecordAt(index);
  if (record.Size <= TFidoRecordHeader::kSize) return {};
  const auto* text = reinterpret_cast<const char*>(record.Data.get()) + TFidoRecordHeader::kSize;
  return std::string(FieldText(text, record.Size - TFidoRecordHeader::kSize));
}

int TPalmFidoDB::GetTextLength(int index) const { return GetHeader(index).TextLength(); }

int TPalmFidoDB::AddRecordCopy(int index, const TFidoRecordHeader& header) {
  const TPalmRecord& source = RecordAt(index);
  const uint32_t text_size =
      source.Size > TFidoRecordHeader::kSize ? source.Size - TFidoRecordHeader::kSize : 0;
  auto record = TPalmRecord::Allocate(TFidoRecordHeader::kSize + text_size);
  TFidoRecordHeader copy = header;
  copy.SetTextLength(static_cast<uint16_t>(text_size));
  copy.EncodeTo(record->Data.get());
  if (text_size > 0)
    std::memcpy(record->Data.get() + TFidoRecordHeader::kSize,
                source.Data.get() + TFidoRecordHeader::kSize, text_size);
  return AddRecord(std::move(record));
}

void TPalmFidoDB::Sort() {
  auto& records = items();
  std::vector<SortKey> keys;
  keys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i)
    keys.push_back(MakeSortKey(*records[i], static_cast<uint32_t>(i)));
  std::stable_sort(keys.begin(), keys.end(), SortsBefore);
  std::vector<std::unique_ptr<TPalmRecord>> sorted;
  sorted.reserve(records.size());
  for (const SortKey& key : keys) sorted.push_back(std::move(records[key.index]));
  records.swap(sorted);
}

SaveResult TPalmFidoDB::SaveToFiles(const std::string& directory,
                                    const std::string& first_file_name, uint32_t size_limit) {
  SaveResult result;
  if (Count() == 0) return result;
  const uint32_t t = UnixTimeOf(platform().Now());

  PdbHeader& header = Header();
  header.Set16(PdbHeader::kAttributesOffset, 0x0008);  // the backup bit
  header.Set16(PdbHeader::kVersionOffset, 1);
  header.SetType("fido");
  header.SetCreator("DeVe");

  std::set<std::string> taken;
  if (!first_file_name.empty()) taken.insert(first_file_name);
  uint64_t previous = 0;  // distance of the previous file's H from t
  try {
    uint32_t next = 0;
    for (uint64_t k = 0; next < static_cast<uint32_t>(Count()); ++k) {
      uint64_t distance = k;
      std::string name;
      if (k == 0 && !first_file_name.empty()) {
        name = first_file_name;
      } else {
        if (k > 0 && distance <= previous) distance = previous + 1;
        // Runs that follow each other within seconds would otherwise overwrite a file.
        for (uint64_t probes = 0;; ++distance, ++probes) {
          if (probes > kMaxNameProbes)
            throw EFileError("Cannot find a free file name", directory, 0);
          name = "fido" + Hex8(static_cast<uint32_t>(t + distance)) + ".pdb";
          if (taken.count(name) == 0 && !platform().PathExists(directory + name)) break;
        }
      }
      previous = distance;
      taken.insert(name);
      header.SetName("fido_" + Hex8(static_cast<uint32_t>(t + distance)) + "_base");
      const std::string final_path = directory + name;
      const std::string temp_path = final_path + kNewPdbSuffix;
      next = WriteTemporaryFile(temp_path, next, size_limit);
      result.files.emplace_back(temp_path, final_path);
      result.names += name;
      result.names += "; ";
    }
  } catch (...) {
    for (const auto& file : result.files) platform().DeleteFile(file.first);
    throw;
  }
  result.names.pop_back();
  return result;
}

void TPalmFidoDB::CheckLoadedRecord(const uint8_t* data, uint32_t size) const {
  if (size <= TFidoRecordHeader::kSize) throw EStreamError();
  if (GetBE16(data + TFidoRecordHeader::kTextLengthOffset) != size - TFidoRecordHeader::kSize)
    throw EStreamError();
}

}  // namespace vandrel
