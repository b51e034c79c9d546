#pragma once

// PostgreSQL type OIDs the decoder renders, named as in PostgreSQL's catalogue (pg_type_d.h).

#include <cstdint>

namespace bf::pgsql::pgtype {

inline constexpr std::int32_t InvalidOid = 0;  ///< a parameter whose type the client left unspecified
inline constexpr std::int32_t BOOLOID = 16;
inline constexpr std::int32_t CHAROID = 18;
inline constexpr std::int32_t INT8OID = 20;
inline constexpr std::int32_t INT2OID = 21;
inline constexpr std::int32_t INT4OID = 23;
inline constexpr std::int32_t FLOAT4OID = 700;
inline constexpr std::int32_t FLOAT8OID = 701;
inline constexpr std::int32_t MONEYOID = 790;
inline constexpr std::int32_t BPCHARARRAYOID = 1014;
inline constexpr std::int32_t VARCHARARRAYOID = 1015;
inline constexpr std::int32_t BPCHAROID = 1042;
inline constexpr std::int32_t VARCHAROID = 1043;
inline constexpr std::int32_t DATEOID = 1082;
inline constexpr std::int32_t TIMEOID = 1083;
inline constexpr std::int32_t TIMESTAMPOID = 1114;
inline constexpr std::int32_t TIMESTAMPTZOID = 1184;
inline constexpr std::int32_t TIMETZOID = 1266;
inline constexpr std::int32_t NUMERICOID = 1700;
inline constexpr std::int32_t UUIDOID = 2950;

}  // namespace bf::pgsql::pgtype
