// The time-zone catalogue: a constant table of zone names and display labels, and the lookups by
// identifier over it.
#include "TimeZones.h"

#include "IpcClient/protocol/TimeZoneTable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>

namespace Orva::Ipc {

namespace {

// The catalogue as written: one row per line, however long. Only the compiler reads it (Pack
// below turns it into the table the library holds), so none of its texts or views is kept.
// clang-format off
constexpr TimeZoneEntry ZoneRows[] = {
    // UTC-11:00
    {"Pacific/Midway", "(UTC-11:00) Pacific/Midway Midway Islands", 360},
    {"Pacific/Niue", "(UTC-11:00) Pacific/Niue ", 276},
    {"Pacific/Pago_Pago", "(UTC-11:00) Pacific/Pago_Pago American Samoa", 32},
    // UTC-10:00
    {"America/Adak", "(UTC-10:00) America/Adak Aleutian Islands, Alaska", 387},
    {"Pacific/Honolulu", "(UTC-10:00) Pacific/Honolulu Hawaii", 388},
    {"Pacific/Johnston", "(UTC-10:00) Pacific/Johnston Johnston Atoll", 359},
    {"Pacific/Rarotonga", "(UTC-10:00) Pacific/Rarotonga Cook Islands", 117},
    {"Pacific/Tahiti", "(UTC-10:00) Pacific/Tahiti Society Islands, French Polynesia", 282},
    // UTC-09:30
    {"Pacific/Marquesas", "(UTC-09:30) Pacific/Marquesas Marquesas Islands", 283},
    // UTC-09:00
    {"America/Anchorage", "(UTC-09:00) America/Anchorage Alaska", 383},
    {"America/Juneau", "(UTC-09:00) America/Juneau Alaska Panhandle", 384},
    {"America/Nome", "(UTC-09:00) America/Nome Western Alaska", 386},
    {"America/Yakutat", "(UTC-09:00) America/Yakutat Yakutat area, Alaska", 385},
    {"Pacific/Gambier", "(UTC-09:00) Pacific/Gambier Gambier Islands, French Polynesia", 284},
    // UTC-08:00
    {"America/Dawson", "(UTC-08:00) America/Dawson Northern Yukon, Canada", 109},
    {"America/Los_Angeles", "(UTC-08:00) America/Los_Angeles US Pacific Time", 382},
    {"America/Santa_Isabel", "(UTC-08:00) America/Santa_Isabel Baja California, Mexico", 262},
    {"America/Tijuana", "(UTC-08:00) America/Tijuana Northwest Mexico border area", 261},
    {"America/Vancouver", "(UTC-08:00) America/Vancouver British Columbia, Canada", 107},
    {"America/Whitehorse", "(UTC-08:00) America/Whitehorse Yukon, Canada", 108},
    {"Pacific/Pitcairn", "(UTC-08:00) Pacific/Pitcairn Pitcairn Islands", 290},
    // UTC-07:00
    {"America/Boise", "(UTC-07:00) America/Boise Southern Idaho", 379},
    {"America/Cambridge_Bay", "(UTC-07:00) America/Cambridge_Bay Western Nunavut, Canada", 103},
    {"America/Chihuahua", "(UTC-07:00) America/Chihuahua Chihuahua, Mexico", 258},
    {"America/Dawson_Creek", "(UTC-07:00) America/Dawson_Creek Northeast British Columbia, Canada", 106},
    {"America/Denver", "(UTC-07:00) America/Denver US Mountain Time", 378},
    {"America/Edmonton", "(UTC-07:00) America/Edmonton Alberta, Canada", 102},
    {"America/Hermosillo", "(UTC-07:00) America/Hermosillo Sonora, Mexico", 260},
    {"America/Inuvik", "(UTC-07:00) America/Inuvik Western Northwest Territories, Canada", 105},
    {"America/Mazatlan", "(UTC-07:00) America/Mazatlan Pacific coast of Mexico", 257},
    {"America/Ojinaga", "(UTC-07:00) America/Ojinaga Chihuahua border area, Mexico", 259},
    {"America/Phoenix", "(UTC-07:00) America/Phoenix Arizona", 381},
    {"America/Shiprock", "(UTC-07:00) America/Shiprock Navajo Nation, New Mexico", 380},
    {"America/Yellowknife", "(UTC-07:00) America/Yellowknife Northwest Territories, Canada", 104},
    // UTC-06:00
    {"America/Belize", "(UTC-06:00) America/Belize Belize", 82},
    {"America/Cancun", "(UTC-06:00) America/Cancun Quintana Roo, Mexico", 253},
    {"America/Chicago", "(UTC-06:00) America/Chicago US Central Time", 372},
    {"America/Costa_Rica", "(UTC-06:00) America/Costa_Rica Costa Rica", 127},
    {"America/El_Salvador", "(UTC-06:00) America/El_Salvador El Salvador", 335},
    {"America/Guatemala", "(UTC-06:00) America/Guatemala Guatemala", 175},
    {"America/Indiana/Knox", "(UTC-06:00) America/Indiana/Knox Starke County, Indiana", 374},
    {"America/Indiana/Tell_City", "(UTC-06:00) America/Indiana/Tell_City Perry County, Indiana", 373},
    {"America/Managua", "(UTC-06:00) America/Managua Nicaragua", 271},
    {"America/Matamoros", "(UTC-06:00) America/Matamoros Northeast Mexico border area", 256},
    {"America/Menominee", "(UTC-06:00) America/Menominee Western Upper Peninsula, Michigan", 375},
    {"America/Merida", "(UTC-06:00) America/Merida Yucatan Peninsula, Mexico", 254},
    {"America/Mexico_City", "(UTC-06:00) America/Mexico_City Central Mexico", 252},
    {"America/Monterrey", "(UTC-06:00) America/Monterrey Northeast Mexico", 255},
    {"America/North_Dakota/Center", "(UTC-06:00) America/North_Dakota/Center Oliver County, North Dakota", 376},
    {"America/North_Dakota/New_Salem", "(UTC-06:00) America/North_Dakota/New_Salem Morton County, North Dakota", 377},
    {"America/Rainy_River", "(UTC-06:00) America/Rainy_River Rainy River area, Ontario", 99},
    {"America/Rankin_Inlet", "(UTC-06:00) America/Rankin_Inlet Central Nunavut, Canada", 97},
    {"America/Regina", "(UTC-06:00) America/Regina Saskatchewan, Canada", 100},
    {"America/Resolute", "(UTC-06:00) America/Resolute Cornwallis Island, Nunavut", 95},
    {"America/Swift_Current", "(UTC-06:00) America/Swift_Current Southwest Saskatchewan, Canada", 101},
    {"America/Tegucigalpa", "(UTC-06:00) America/Tegucigalpa Honduras", 180},
    {"America/Winnipeg", "(UTC-06:00) America/Winnipeg Manitoba, Canada", 98},
    {"Pacific/Galapagos", "(UTC-06:00) Pacific/Galapagos Galapagos Islands, Ecuador", 140},
    // UTC-05:00
    {"America/Atikokan", "(UTC-05:00) America/Atikokan Western Ontario without daylight saving", 96},
    {"America/Bogota", "(UTC-05:00) America/Bogota Colombia", 126},
    {"America/Cayman", "(UTC-05:00) America/Cayman Cayman Islands", 212},
    {"America/Detroit", "(UTC-05:00) America/Detroit Michigan", 363},
    {"America/Eirunepe", "(UTC-05:00) America/Eirunepe Western Amazonas, Brazil", 76},
    {"America/Grand_Turk", "(UTC-05:00) America/Grand_Turk Turks and Caicos Islands", 338},
    {"America/Guayaquil", "(UTC-05:00) America/Guayaquil Ecuador", 139},
    {"America/Havana", "(UTC-05:00) America/Havana Cuba", 128},
    {"America/Indiana/Indianapolis", "(UTC-05:00) America/Indiana/Indianapolis Indiana", 366},
    {"America/Indiana/Marengo", "(UTC-05:00) America/Indiana/Marengo Crawford County, Indiana", 369},
    {"America/Indiana/Petersburg", "(UTC-05:00) America/Indiana/Petersburg Pike County, Indiana", 370},
    {"America/Indiana/Vevay", "(UTC-05:00) America/Indiana/Vevay Switzerland County, Indiana", 371},
    {"America/Indiana/Vincennes", "(UTC-05:00) America/Indiana/Vincennes Knox County, Indiana", 367},
    {"America/Indiana/Winamac", "(UTC-05:00) America/Indiana/Winamac Pulaski County, Indiana", 368},
    {"America/Iqaluit", "(UTC-05:00) America/Iqaluit Eastern Nunavut, Canada", 93},
    {"America/Jamaica", "(UTC-05:00) America/Jamaica Jamaica", 198},
    {"America/Kentucky/Louisville", "(UTC-05:00) America/Kentucky/Louisville Kentucky", 364},
    {"America/Kentucky/Monticello", "(UTC-05:00) America/Kentucky/Monticello Wayne County, Kentucky", 365},
    {"America/Lima", "(UTC-05:00) America/Lima Peru", 281},
    {"America/Montreal", "(UTC-05:00) America/Montreal Quebec, Canada", 89},
    {"America/Nassau", "(UTC-05:00) America/Nassau Bahamas", 78},
    {"America/New_York", "(UTC-05:00) America/New_York US Eastern Time", 362},
    {"America/Nipigon", "(UTC-05:00) America/Nipigon Northern Ontario, Canada", 91},
    {"America/Panama", "(UTC-05:00) America/Panama Panama", 280},
    {"America/Pangnirtung", "(UTC-05:00) America/Pangnirtung Baffin Island, Nunavut", 94},
    {"America/Port-au-Prince", "(UTC-05:00) America/Port-au-Prince Haiti", 182},
    {"America/Rio_Branco", "(UTC-05:00) America/Rio_Branco Acre, Brazil", 77},
    {"America/Thunder_Bay", "(UTC-05:00) America/Thunder_Bay Northwest Ontario, Canada", 92},
    {"America/Toronto", "(UTC-05:00) America/Toronto Ontario, Canada", 90},
    {"Pacific/Easter", "(UTC-05:00) Pacific/Easter Easter Island, Chile", 119},
    // UTC-04:30
    {"America/Caracas", "(UTC-04:30) America/Caracas Venezuela", 394},
    // UTC-04:00
    {"America/Anguilla", "(UTC-04:00) America/Anguilla Anguilla", 5},
    {"America/Antigua", "(UTC-04:00) America/Antigua Antigua and Barbuda", 4},
    {"America/Aruba", "(UTC-04:00) America/Aruba Aruba", 46},
    {"America/Asuncion", "(UTC-04:00) America/Asuncion Paraguay", 297},
    {"America/Barbados", "(UTC-04:00) America/Barbados Barbados", 50},
    {"America/Blanc-Sablon", "(UTC-04:00) America/Blanc-Sablon Lower North Shore, Quebec", 88},
    {"America/Boa_Vista", "(UTC-04:00) America/Boa_Vista Roraima, Brazil", 74},
    {"America/Campo_Grande", "(UTC-04:00) America/Campo_Grande Mato Grosso do Sul, Brazil", 70},
    {"America/Cuiaba", "(UTC-04:00) America/Cuiaba Mato Grosso, Brazil", 71},
    {"America/Curacao", "(UTC-04:00) America/Curacao Curacao", 8},
    {"America/Dominica", "(UTC-04:00) America/Dominica Dominica", 136},
    {"America/Glace_Bay", "(UTC-04:00) America/Glace_Bay Cape Breton, Nova Scotia", 85},
    {"America/Goose_Bay", "(UTC-04:00) America/Goose_Bay Labrador, Canada", 87},
    {"America/Grenada", "(UTC-04:00) America/Grenada Grenada", 159},
    {"America/Guadeloupe", "(UTC-04:00) America/Guadeloupe Guadeloupe", 171},
    {"America/Guyana", "(UTC-04:00) America/Guyana Guyana", 178},
    {"America/Halifax", "(UTC-04:00) America/Halifax Nova Scotia, Canada", 84},
    {"America/La_Paz", "(UTC-04:00) America/La_Paz Bolivia", 61},
    {"America/Manaus", "(UTC-04:00) America/Manaus Amazonas, Brazil", 75},
    {"America/Marigot", "(UTC-04:00) America/Marigot Saint Martin, French part", 233},
    {"America/Martinique", "(UTC-04:00) America/Martinique Martinique", 245},
    {"America/Moncton", "(UTC-04:00) America/Moncton New Brunswick, Canada", 86},
    {"America/Montserrat", "(UTC-04:00) America/Montserrat Montserrat", 247},
    {"America/Port_of_Spain", "(UTC-04:00) America/Port_of_Spain Trinidad and Tobago", 350},
    {"America/Porto_Velho", "(UTC-04:00) America/Porto_Velho Rondonia, Brazil", 73},
    {"America/Puerto_Rico", "(UTC-04:00) America/Puerto_Rico Puerto Rico", 291},
    {"America/Santo_Domingo", "(UTC-04:00) America/Santo_Domingo Dominican Republic", 137},
    {"America/St_Barthelemy", "(UTC-04:00) America/St_Barthelemy Saint Barthelemy", 58},
    {"America/St_Kitts", "(UTC-04:00) America/St_Kitts Saint Kitts and Nevis", 208},
    {"America/St_Lucia", "(UTC-04:00) America/St_Lucia Saint Lucia", 220},
    {"America/St_Thomas", "(UTC-04:00) America/St_Thomas US Virgin Islands", 396},
    {"America/St_Vincent", "(UTC-04:00) America/St_Vincent Saint Vincent and the Grenadines", 393},
    {"America/Thule", "(UTC-04:00) America/Thule Northwest Greenland", 168},
    {"America/Tortola", "(UTC-04:00) America/Tortola British Virgin Islands", 395},
    {"Atlantic/Bermuda", "(UTC-04:00) Atlantic/Bermuda Bermuda", 59},
    // UTC-03:30
    {"America/St_Johns", "(UTC-03:30) America/St_Johns Newfoundland Time, including Southeastern Labrador", 83},
    // UTC-03:00
    {"America/Araguaina", "(UTC-03:00) America/Araguaina Tocantins, Brazil", 66},
    {"America/Argentina/Buenos_Aires", "(UTC-03:00) America/Argentina/Buenos_Aires Argentina, capital area", 20},
    {"America/Argentina/Catamarca", "(UTC-03:00) America/Argentina/Catamarca Argentina, Catamarca and Chubut", 25},
    {"America/Argentina/Cordoba", "(UTC-03:00) America/Argentina/Cordoba Argentina, central and northeast", 21},
    {"America/Argentina/Jujuy", "(UTC-03:00) America/Argentina/Jujuy Argentina, Jujuy", 23},
    {"America/Argentina/La_Rioja", "(UTC-03:00) America/Argentina/La_Rioja Argentina, La Rioja", 26},
    {"America/Argentina/Mendoza", "(UTC-03:00) America/Argentina/Mendoza Argentina, Mendoza", 28},
    {"America/Argentina/Rio_Gallegos", "(UTC-03:00) America/Argentina/Rio_Gallegos Argentina, Santa Cruz", 30},
    {"America/Argentina/Salta", "(UTC-03:00) America/Argentina/Salta Argentina, Salta", 22},
    {"America/Argentina/San_Luis", "(UTC-03:00) America/Argentina/San_Luis Argentina, San Luis", 29},
    {"America/Argentina/San_Juan", "(UTC-03:00) America/Argentina/San_Juan Argentina, San Juan", 27},
    {"America/Argentina/Tucuman", "(UTC-03:00) America/Argentina/Tucuman Argentina, Tucuman", 24},
    {"America/Argentina/Ushuaia", "(UTC-03:00) America/Argentina/Ushuaia Argentina, Tierra del Fuego", 31},
    {"America/Bahia", "(UTC-03:00) America/Bahia Bahia, Brazil", 68},
    {"America/Belem", "(UTC-03:00) America/Belem Amap , Eastern Par ", 63},
    {"America/Cayenne", "(UTC-03:00) America/Cayenne French Guiana", 161},
    {"America/Fortaleza", "(UTC-03:00) America/Fortaleza Northeast Brazil", 64},
    {"America/Godthab", "(UTC-03:00) America/Godthab Greenland", 165},
    {"America/Maceio", "(UTC-03:00) America/Maceio Alagoas and Sergipe, Brazil", 67},
    {"America/Miquelon", "(UTC-03:00) America/Miquelon Saint Pierre and Miquelon", 289},
    {"America/Montevideo", "(UTC-03:00) America/Montevideo Uruguay", 389},
    {"America/Paramaribo", "(UTC-03:00) America/Paramaribo Suriname", 333},
    {"America/Recife", "(UTC-03:00) America/Recife Pernambuco, Brazil", 65},
    {"America/Santarem", "(UTC-03:00) America/Santarem Western Para, Brazil", 72},
    {"America/Santiago", "(UTC-03:00) America/Santiago Chile", 118},
    {"America/Sao_Paulo", "(UTC-03:00) America/Sao_Paulo Southeast and South Brazil", 69},
    {"Antarctica/Palmer", "(UTC-03:00) Antarctica/Palmer Palmer Station, Antarctica", 13},
    {"Antarctica/Rothera", "(UTC-03:00) Antarctica/Rothera Rothera Station, Antarctica", 12},
    {"Atlantic/Stanley", "(UTC-03:00) Atlantic/Stanley Falkland Islands", 151},
    // UTC-02:00
    {"America/Noronha", "(UTC-02:00) America/Noronha Atlantic islands of Brazil", 62},
    {"Atlantic/South_Georgia", "(UTC-02:00) Atlantic/South_Georgia South Georgia and the South Sandwich Islands", 174},
    // UTC-01:00
    {"America/Scoresbysund", "(UTC-01:00) America/Scoresbysund East Greenland", 167},
    {"Atlantic/Azores", "(UTC-01:00) Atlantic/Azores Azores, Portugal", 295},
    {"Atlantic/Cape_Verde", "(UTC-01:00) Atlantic/Cape_Verde Cape Verde", 129},
    // UTC+00:00
    {"Africa/Abidjan", "(UTC+00:00) Africa/Abidjan Cote d'Ivoire", 116},
    {"Africa/Accra", "(UTC+00:00) Africa/Accra Ghana", 163},
    {"Africa/Bamako", "(UTC+00:00) Africa/Bamako Mali", 238},
    {"Africa/Banjul", "(UTC+00:00) Africa/Banjul Gambia", 169},
    {"Africa/Bissau", "(UTC+00:00) Africa/Bissau Guinea-Bissau", 177},
    {"Africa/Casablanca", "(UTC+00:00) Africa/Casablanca Morocco", 229},
    {"Africa/Conakry", "(UTC+00:00) Africa/Conakry Guinea", 170},
    {"Africa/Dakar", "(UTC+00:00) Africa/Dakar Senegal", 331},
    {"Africa/El_Aaiun", "(UTC+00:00) Africa/El_Aaiun Western Sahara", 143},
    {"Africa/Freetown", "(UTC+00:00) Africa/Freetown Sierra Leone", 329},
    {"Africa/Lome", "(UTC+00:00) Africa/Lome Togo", 341},
    {"Africa/Monrovia", "(UTC+00:00) Africa/Monrovia Liberia", 223},
    {"Africa/Nouakchott", "(UTC+00:00) Africa/Nouakchott Mauritania", 246},
    {"Africa/Ouagadougou", "(UTC+00:00) Africa/Ouagadougou Burkina Faso", 53},
    {"Africa/Sao_Tome", "(UTC+00:00) Africa/Sao_Tome Sao Tome and Principe", 334},
    {"America/Danmarkshavn", "(UTC+00:00) America/Danmarkshavn Northeast Greenland coast", 166},
    {"Atlantic/Canary", "(UTC+00:00) Atlantic/Canary Canary Islands, Spain", 147},
    {"Atlantic/Faroe", "(UTC+00:00) Atlantic/Faroe Faroe Islands", 155},
    {"Atlantic/Madeira", "(UTC+00:00) Atlantic/Madeira Madeira, Portugal", 294},
    {"Atlantic/Reykjavik", "(UTC+00:00) Atlantic/Reykjavik Iceland", 195},
    {"Atlantic/St_Helena", "(UTC+00:00) Atlantic/St_Helena Saint Helena", 325},
    {"Europe/Dublin", "(UTC+00:00) Europe/Dublin Ireland", 188},
    {"Europe/Guernsey", "(UTC+00:00) Europe/Guernsey Guernsey", 162},
    {"Europe/Isle_of_Man", "(UTC+00:00) Europe/Isle_of_Man Isle of Man", 190},
    {"Europe/Jersey", "(UTC+00:00) Europe/Jersey Jersey", 197},
    {"Europe/Lisbon", "(UTC+00:00) Europe/Lisbon Mainland Portugal", 293},
    {"Europe/London", "(UTC+00:00) Europe/London United Kingdom", 158},
    // UTC+01:00
    {"Africa/Algiers", "(UTC+01:00) Africa/Algiers Algeria", 138},
    {"Africa/Bangui", "(UTC+01:00) Africa/Bangui Central African Republic", 113},
    {"Africa/Brazzaville", "(UTC+01:00) Africa/Brazzaville Republic of the Congo", 114},
    {"Africa/Ceuta", "(UTC+01:00) Africa/Ceuta Ceuta and Melilla, Spain", 146},
    {"Africa/Douala", "(UTC+01:00) Africa/Douala Cameroon", 120},
    {"Africa/Kinshasa", "(UTC+01:00) Africa/Kinshasa Western DR Congo", 111},
    {"Africa/Lagos", "(UTC+01:00) Africa/Lagos Nigeria", 270},
    {"Africa/Libreville", "(UTC+01:00) Africa/Libreville Gabon", 157},
    {"Africa/Luanda", "(UTC+01:00) Africa/Luanda Angola", 9},
    {"Africa/Malabo", "(UTC+01:00) Africa/Malabo Equatorial Guinea", 172},
    {"Africa/Ndjamena", "(UTC+01:00) Africa/Ndjamena Chad", 339},
    {"Africa/Niamey", "(UTC+01:00) Africa/Niamey Niger", 268},
    {"Africa/Porto-Novo", "(UTC+01:00) Africa/Porto-Novo Benin", 57},
    {"Africa/Tunis", "(UTC+01:00) Africa/Tunis Tunisia", 347},
    {"Africa/Windhoek", "(UTC+01:00) Africa/Windhoek Namibia", 266},
    {"Arctic/Longyearbyen", "(UTC+01:00) Arctic/Longyearbyen Svalbard", 327},
    {"Europe/Amsterdam", "(UTC+01:00) Europe/Amsterdam Netherlands", 272},
    {"Europe/Andorra", "(UTC+01:00) Europe/Andorra Andorra", 1},
    {"Europe/Belgrade", "(UTC+01:00) Europe/Belgrade Serbia", 301},
    {"Europe/Berlin", "(UTC+01:00) Europe/Berlin ", 133},
    {"Europe/Bratislava", "(UTC+01:00) Europe/Bratislava Slovakia", 328},
    {"Europe/Brussels", "(UTC+01:00) Europe/Brussels Belgium", 52},
    {"Europe/Budapest", "(UTC+01:00) Europe/Budapest Hungary", 183},
    {"Europe/Copenhagen", "(UTC+01:00) Europe/Copenhagen Denmark", 135},
    {"Europe/Gibraltar", "(UTC+01:00) Europe/Gibraltar Gibraltar", 164},
    {"Europe/Ljubljana", "(UTC+01:00) Europe/Ljubljana Slovenia", 326},
    {"Europe/Luxembourg", "(UTC+01:00) Europe/Luxembourg Luxembourg", 226},
    {"Europe/Madrid", "(UTC+01:00) Europe/Madrid Mainland Spain", 145},
    {"Europe/Malta", "(UTC+01:00) Europe/Malta Malta", 248},
    {"Europe/Monaco", "(UTC+01:00) Europe/Monaco Monaco", 230},
    {"Europe/Oslo", "(UTC+01:00) Europe/Oslo Norway", 273},
    {"Europe/Paris", "(UTC+01:00) Europe/Paris France", 156},
    {"Europe/Podgorica", "(UTC+01:00) Europe/Podgorica Montenegro", 232},
    {"Europe/Prague", "(UTC+01:00) Europe/Prague Czech Republic", 132},
    {"Europe/Rome", "(UTC+01:00) Europe/Rome Italy", 196},
    {"Europe/San_Marino", "(UTC+01:00) Europe/San_Marino San Marino", 330},
    {"Europe/Sarajevo", "(UTC+01:00) Europe/Sarajevo Bosnia and Herzegovina", 49},
    {"Europe/Skopje", "(UTC+01:00) Europe/Skopje North Macedonia", 237},
    {"Europe/Stockholm", "(UTC+01:00) Europe/Stockholm Sweden", 323},
    {"Europe/Tirane", "(UTC+01:00) Europe/Tirane Albania", 6},
    {"Europe/Vaduz", "(UTC+01:00) Europe/Vaduz Liechtenstein", 221},
    {"Europe/Vatican", "(UTC+01:00) Europe/Vatican Vatican City", 392},
    {"Europe/Vienna", "(UTC+01:00) Europe/Vienna Austria", 33},
    {"Europe/Warsaw", "(UTC+01:00) Europe/Warsaw Poland", 288},
    {"Europe/Zagreb", "(UTC+01:00) Europe/Zagreb Croatia", 181},
    {"Europe/Zurich", "(UTC+01:00) Europe/Zurich Switzerland", 115},
    // UTC+02:00
    {"Africa/Blantyre", "(UTC+02:00) Africa/Blantyre Malawi", 251},
    {"Africa/Bujumbura", "(UTC+02:00) Africa/Bujumbura Burundi", 56},
    {"Africa/Cairo", "(UTC+02:00) Africa/Cairo Egypt", 142},
    {"Africa/Gaborone", "(UTC+02:00) Africa/Gaborone Botswana", 80},
    {"Africa/Harare", "(UTC+02:00) Africa/Harare Zimbabwe", 405},
    {"Africa/Johannesburg", "(UTC+02:00) Africa/Johannesburg South Africa", 403},
    {"Africa/Kigali", "(UTC+02:00) Africa/Kigali Rwanda", 318},
    {"Africa/Lubumbashi", "(UTC+02:00) Africa/Lubumbashi Eastern DR Congo", 112},
    {"Africa/Lusaka", "(UTC+02:00) Africa/Lusaka Zambia", 404},
    {"Africa/Maputo", "(UTC+02:00) Africa/Maputo Mozambique", 265},
    {"Africa/Maseru", "(UTC+02:00) Africa/Maseru Lesotho", 224},
    {"Africa/Mbabane", "(UTC+02:00) Africa/Mbabane Eswatini", 337},
    {"Africa/Tripoli", "(UTC+02:00) Africa/Tripoli Libya", 228},
    {"Asia/Amman", "(UTC+02:00) Asia/Amman Jordan", 199},
    {"Asia/Beirut", "(UTC+02:00) Asia/Beirut Lebanon", 219},
    {"Asia/Damascus", "(UTC+02:00) Asia/Damascus Syria", 336},
    {"Asia/Gaza", "(UTC+02:00) Asia/Gaza Gaza Strip", 292},
    {"Asia/Jerusalem", "(UTC+02:00) Asia/Jerusalem Israel", 189},
    {"Asia/Nicosia", "(UTC+02:00) Asia/Nicosia Cyprus", 131},
    {"Europe/Athens", "(UTC+02:00) Europe/Athens Greece", 173},
    {"Europe/Bucharest", "(UTC+02:00) Europe/Bucharest Romania", 300},
    {"Europe/Chisinau", "(UTC+02:00) Europe/Chisinau Moldova", 231},
    {"Europe/Helsinki", "(UTC+02:00) Europe/Helsinki Finland", 149},
    {"Europe/Istanbul", "(UTC+02:00) Europe/Istanbul Turkey", 349},
    {"Europe/Kaliningrad", "(UTC+02:00) Europe/Kaliningrad Kaliningrad Oblast, Russia", 302},
    {"Europe/Kiev", "(UTC+02:00) Europe/Kiev Ukraine", 354},
    {"Europe/Mariehamn", "(UTC+02:00) Europe/Mariehamn Aland Islands", 47},
    {"Europe/Riga", "(UTC+02:00) Europe/Riga Latvia", 227},
    {"Europe/Sofia", "(UTC+02:00) Europe/Sofia Bulgaria", 54},
    {"Europe/Tallinn", "(UTC+02:00) Europe/Tallinn Estonia", 141},
    {"Europe/Uzhgorod", "(UTC+02:00) Europe/Uzhgorod Transcarpathia, Ukraine", 355},
    {"Europe/Vilnius", "(UTC+02:00) Europe/Vilnius Lithuania", 225},
    {"Europe/Zaporozhye", "(UTC+02:00) Europe/Zaporozhye Southeast Ukraine", 356},
    // UTC+03:00
    {"Africa/Addis_Ababa", "(UTC+03:00) Africa/Addis_Ababa Ethiopia", 148},
    {"Africa/Asmara", "(UTC+03:00) Africa/Asmara Eritrea", 144},
    {"Africa/Dar_es_Salaam", "(UTC+03:00) Africa/Dar_es_Salaam Tanzania", 353},
    {"Africa/Djibouti", "(UTC+03:00) Africa/Djibouti Djibouti", 134},
    {"Africa/Kampala", "(UTC+03:00) Africa/Kampala Uganda", 358},
    {"Africa/Khartoum", "(UTC+03:00) Africa/Khartoum Sudan", 322},
    {"Africa/Mogadishu", "(UTC+03:00) Africa/Mogadishu Somalia", 332},
    {"Africa/Nairobi", "(UTC+03:00) Africa/Nairobi Kenya", 201},
    {"Antarctica/Syowa", "(UTC+03:00) Antarctica/Syowa Syowa Station, Antarctica", 19},
    {"Asia/Aden", "(UTC+03:00) Asia/Aden Yemen", 401},
    {"Asia/Baghdad", "(UTC+03:00) Asia/Baghdad Iraq", 193},
    {"Asia/Bahrain", "(UTC+03:00) Asia/Bahrain Bahrain", 55},
    {"Asia/Kuwait", "(UTC+03:00) Asia/Kuwait Kuwait", 211},
    {"Asia/Qatar", "(UTC+03:00) Asia/Qatar Qatar", 298},
    {"Asia/Riyadh", "(UTC+03:00) Asia/Riyadh Saudi Arabia", 319},
    {"Europe/Minsk", "(UTC+03:00) Europe/Minsk Belarus", 81},
    {"Europe/Moscow", "(UTC+03:00) Europe/Moscow Moscow Time, Russia", 303},
    {"Europe/Simferopol", "(UTC+03:00) Europe/Simferopol Crimea", 357},
    {"Europe/Volgograd", "(UTC+03:00) Europe/Volgograd Volgograd Oblast, Russia", 304},
    {"Indian/Antananarivo", "(UTC+03:00) Indian/Antananarivo Madagascar", 234},
    {"Indian/Comoro", "(UTC+03:00) Indian/Comoro Comoros", 207},
    {"Indian/Mayotte", "(UTC+03:00) Indian/Mayotte Mayotte", 402},
    // UTC+03:30
    {"Asia/Tehran", "(UTC+03:30) Asia/Tehran Iran", 194},
    // UTC+04:00
    {"Asia/Baku", "(UTC+04:00) Asia/Baku Azerbaijan", 48},
    {"Asia/Dubai", "(UTC+04:00) Asia/Dubai United Arab Emirates", 2},
    {"Asia/Muscat", "(UTC+04:00) Asia/Muscat Oman", 279},
    {"Asia/Tbilisi", "(UTC+04:00) Asia/Tbilisi Georgia", 160},
    {"Asia/Yerevan", "(UTC+04:00) Asia/Yerevan Armenia", 7},
    {"Europe/Samara", "(UTC+04:00) Europe/Samara Samara Oblast, Russia", 305},
    {"Indian/Mahe", "(UTC+04:00) Indian/Mahe Seychelles", 321},
    {"Indian/Mauritius", "(UTC+04:00) Indian/Mauritius Mauritius", 249},
    {"Indian/Reunion", "(UTC+04:00) Indian/Reunion Reunion", 299},
    // UTC+04:30
    {"Asia/Kabul", "(UTC+04:30) Asia/Kabul Afghanistan", 3},
    // UTC+05:00
    {"Antarctica/Mawson", "(UTC+05:00) Antarctica/Mawson Mawson Station, Antarctica", 14},
    {"Asia/Aqtau", "(UTC+05:00) Asia/Aqtau Kazakhstan, Mangystau", 216},
    {"Asia/Aqtobe", "(UTC+05:00) Asia/Aqtobe Kazakhstan, Aqtobe", 215},
    {"Asia/Ashgabat", "(UTC+05:00) Asia/Ashgabat Turkmenistan", 346},
    {"Asia/Dushanbe", "(UTC+05:00) Asia/Dushanbe Tajikistan", 343},
    {"Asia/Karachi", "(UTC+05:00) Asia/Karachi Pakistan", 287},
    {"Asia/Oral", "(UTC+05:00) Asia/Oral Kazakhstan, West Kazakhstan", 217},
    {"Asia/Samarkand", "(UTC+05:00) Asia/Samarkand Western Uzbekistan", 390},
    {"Asia/Tashkent", "(UTC+05:00) Asia/Tashkent Eastern Uzbekistan", 391},
    {"Asia/Yekaterinburg", "(UTC+05:00) Asia/Yekaterinburg Urals, Russia", 306},
    {"Indian/Kerguelen", "(UTC+05:00) Indian/Kerguelen French Southern and Antarctic Lands", 340},
    {"Indian/Maldives", "(UTC+05:00) Indian/Maldives Maldives", 250},
    // UTC+05:30
    {"Asia/Colombo", "(UTC+05:30) Asia/Colombo Sri Lanka", 222},
    {"Asia/Kolkata", "(UTC+05:30) Asia/Kolkata India", 191},
    // UTC+05:45
    {"Asia/Kathmandu", "(UTC+05:45) Asia/Kathmandu ", 274},
    // UTC+06:00
    {"Antarctica/Vostok", "(UTC+06:00) Antarctica/Vostok Vostok Station, Antarctica", 17},
    {"Asia/Almaty", "(UTC+06:00) Asia/Almaty Eastern Kazakhstan", 213},
    {"Asia/Bishkek", "(UTC+06:00) Asia/Bishkek Kyrgyzstan", 202},
    {"Asia/Dhaka", "(UTC+06:00) Asia/Dhaka Bangladesh", 51},
    {"Asia/Kashgar", "(UTC+06:00) Asia/Kashgar Western Xinjiang, China", 125},
    {"Asia/Novosibirsk", "(UTC+06:00) Asia/Novosibirsk Novosibirsk Oblast, Russia", 308},
    {"Asia/Omsk", "(UTC+06:00) Asia/Omsk Omsk Oblast, Russia", 307},
    {"Asia/Qyzylorda", "(UTC+06:00) Asia/Qyzylorda Kazakhstan, Qyzylorda", 214},
    {"Asia/Thimphu", "(UTC+06:00) Asia/Thimphu Bhutan", 79},
    {"Asia/Urumqi", "(UTC+06:00) Asia/Urumqi Xinjiang, China", 124},
    {"Indian/Chagos", "(UTC+06:00) Indian/Chagos British Indian Ocean Territory", 192},
    // UTC+06:30
    {"Asia/Rangoon", "(UTC+06:30) Asia/Rangoon Myanmar", 239},
    {"Indian/Cocos", "(UTC+06:30) Indian/Cocos Cocos (Keeling) Islands", 110},
    // UTC+07:00
    {"Antarctica/Davis", "(UTC+07:00) Antarctica/Davis Davis Station, Antarctica", 15},
    {"Asia/Bangkok", "(UTC+07:00) Asia/Bangkok Thailand", 342},
    {"Asia/Ho_Chi_Minh", "(UTC+07:00) Asia/Ho_Chi_Minh Vietnam", 397},
    {"Asia/Hovd", "(UTC+07:00) Asia/Hovd Western Mongolia", 241},
    {"Asia/Jakarta", "(UTC+07:00) Asia/Jakarta Western Indonesia", 184},
    {"Asia/Krasnoyarsk", "(UTC+07:00) Asia/Krasnoyarsk Krasnoyarsk Krai, Russia", 310},
    {"Asia/Novokuznetsk", "(UTC+07:00) Asia/Novokuznetsk Kemerovo Oblast, Russia", 309},
    {"Asia/Phnom_Penh", "(UTC+07:00) Asia/Phnom_Penh Cambodia", 203},
    {"Asia/Pontianak", "(UTC+07:00) Asia/Pontianak West Kalimantan, Indonesia", 185},
    {"Asia/Vientiane", "(UTC+07:00) Asia/Vientiane Laos", 218},
    {"Indian/Christmas", "(UTC+07:00) Indian/Christmas Christmas Island", 130},
    // UTC+08:00
    {"Antarctica/Casey", "(UTC+08:00) Antarctica/Casey Casey Station, Antarctica", 16},
    {"Asia/Brunei", "(UTC+08:00) Asia/Brunei Brunei", 60},
    {"Asia/Choibalsan", "(UTC+08:00) Asia/Choibalsan Eastern Mongolia", 242},
    {"Asia/Chongqing", "(UTC+08:00) Asia/Chongqing Central China", 123},
    {"Asia/Harbin", "(UTC+08:00) Asia/Harbin Northeast China", 122},
    {"Asia/Hong_Kong", "(UTC+08:00) Asia/Hong_Kong Hong Kong", 179},
    {"Asia/Irkutsk", "(UTC+08:00) Asia/Irkutsk Irkutsk Oblast, Russia", 311},
    {"Asia/Kuala_Lumpur", "(UTC+08:00) Asia/Kuala_Lumpur Peninsular Malaysia", 263},
    {"Asia/Kuching", "(UTC+08:00) Asia/Kuching Sabah and Sarawak, Malaysia", 264},
    {"Asia/Macau", "(UTC+08:00) Asia/Macau Macau", 243},
    {"Asia/Makassar", "(UTC+08:00) Asia/Makassar Central Indonesia", 186},
    {"Asia/Manila", "(UTC+08:00) Asia/Manila Philippines", 286},
    {"Asia/Shanghai", "(UTC+08:00) Asia/Shanghai Eastern China", 121},
    {"Asia/Singapore", "(UTC+08:00) Asia/Singapore Singapore", 324},
    {"Asia/Taipei", "(UTC+08:00) Asia/Taipei Taiwan", 352},
    {"Asia/Ulaanbaatar", "(UTC+08:00) Asia/Ulaanbaatar Mongolia", 240},
    {"Australia/Perth", "(UTC+08:00) Australia/Perth Western Australia", 44},
    // UTC+08:45
    {"Australia/Eucla", "(UTC+08:45) Australia/Eucla Western Australia - Eucla area", 45},
    // UTC+09:00
    {"Asia/Dili", "(UTC+09:00) Asia/Dili East Timor", 345},
    {"Asia/Jayapura", "(UTC+09:00) Asia/Jayapura Eastern Indonesia", 187},
    {"Asia/Pyongyang", "(UTC+09:00) Asia/Pyongyang North Korea", 209},
    {"Asia/Seoul", "(UTC+09:00) Asia/Seoul South Korea", 210},
    {"Asia/Tokyo", "(UTC+09:00) Asia/Tokyo Japan", 200},
    {"Asia/Yakutsk", "(UTC+09:00) Asia/Yakutsk Western Sakha Republic, Russia", 312},
    {"Pacific/Palau", "(UTC+09:00) Pacific/Palau Palau", 296},
    // UTC+09:30
    {"Australia/Adelaide", "(UTC+09:30) Australia/Adelaide South Australia", 42},
    {"Australia/Broken_Hill", "(UTC+09:30) Australia/Broken_Hill Far west New South Wales", 39},
    {"Australia/Darwin", "(UTC+09:30) Australia/Darwin Northern Territory, Australia", 43},
    // UTC+10:00
    {"Antarctica/DumontDUrville", "(UTC+10:00) Antarctica/DumontDUrville Dumont d'Urville Station, Antarctica", 18},
    {"Asia/Magadan", "(UTC+10:00) Asia/Magadan Magadan Oblast, Russia", 315},
    {"Asia/Sakhalin", "(UTC+10:00) Asia/Sakhalin Sakhalin Island, Russia", 314},
    {"Asia/Vladivostok", "(UTC+10:00) Asia/Vladivostok Primorsky Krai, Russia", 313},
    {"Australia/Brisbane", "(UTC+10:00) Australia/Brisbane Queensland, Australia", 40},
    {"Australia/Currie", "(UTC+10:00) Australia/Currie King Island, Tasmania", 36},
    {"Australia/Hobart", "(UTC+10:00) Australia/Hobart Tasmania, Australia", 35},
    {"Australia/Lindeman", "(UTC+10:00) Australia/Lindeman Whitsunday Islands, Queensland", 41},
    {"Australia/Melbourne", "(UTC+10:00) Australia/Melbourne Victoria, Australia", 37},
    {"Australia/Sydney", "(UTC+10:00) Australia/Sydney New South Wales, Australia", 38},
    {"Pacific/Guam", "(UTC+10:00) Pacific/Guam Guam", 176},
    {"Pacific/Port_Moresby", "(UTC+10:00) Pacific/Port_Moresby Papua New Guinea", 285},
    {"Pacific/Saipan", "(UTC+10:00) Pacific/Saipan Northern Mariana Islands", 244},
    {"Pacific/Truk", "(UTC+10:00) Pacific/Truk Chuuk, Micronesia", 152},
    // UTC+10:30
    {"Australia/Lord_Howe", "(UTC+10:30) Australia/Lord_Howe Lord Howe Island, Australia", 34},
    // UTC+11:00
    {"Pacific/Efate", "(UTC+11:00) Pacific/Efate Vanuatu", 398},
    {"Pacific/Guadalcanal", "(UTC+11:00) Pacific/Guadalcanal Solomon Islands", 320},
    {"Pacific/Kosrae", "(UTC+11:00) Pacific/Kosrae Kosrae, Micronesia", 154},
    {"Pacific/Noumea", "(UTC+11:00) Pacific/Noumea New Caledonia", 267},
    {"Pacific/Ponape", "(UTC+11:00) Pacific/Ponape Pohnpei, Micronesia", 153},
    // UTC+11:30
    {"Pacific/Norfolk", "(UTC+11:30) Pacific/Norfolk Norfolk Island", 269},
    // UTC+12:00
    {"Antarctica/McMurdo", "(UTC+12:00) Antarctica/McMurdo McMurdo Station, Antarctica", 10},
    {"Antarctica/South_Pole", "(UTC+12:00) Antarctica/South_Pole South Pole Station, Antarctica", 11},
    {"Asia/Anadyr", "(UTC+12:00) Asia/Anadyr Chukotka, Russia", 317},
    {"Asia/Kamchatka", "(UTC+12:00) Asia/Kamchatka Kamchatka, Russia", 316},
    {"Pacific/Auckland", "(UTC+12:00) Pacific/Auckland New Zealand", 277},
    {"Pacific/Fiji", "(UTC+12:00) Pacific/Fiji Fiji", 150},
    {"Pacific/Funafuti", "(UTC+12:00) Pacific/Funafuti Tuvalu", 351},
    {"Pacific/Kwajalein", "(UTC+12:00) Pacific/Kwajalein Kwajalein Atoll, Marshall Islands", 236},
    {"Pacific/Majuro", "(UTC+12:00) Pacific/Majuro Marshall Islands", 235},
    {"Pacific/Nauru", "(UTC+12:00) Pacific/Nauru Nauru", 275},
    {"Pacific/Tarawa", "(UTC+12:00) Pacific/Tarawa Gilbert Islands, Kiribati", 204},
    {"Pacific/Wake", "(UTC+12:00) Pacific/Wake Wake Island", 361},
    {"Pacific/Wallis", "(UTC+12:00) Pacific/Wallis Wallis and Futuna", 399},
    // UTC+12:45
    {"Pacific/Chatham", "(UTC+12:45) Pacific/Chatham Chatham Islands", 278},
    // UTC+13:00
    {"Pacific/Apia", "(UTC+13:00) Pacific/Apia Samoa", 400},
    {"Pacific/Enderbury", "(UTC+13:00) Pacific/Enderbury Phoenix Islands, Kiribati", 205},
    {"Pacific/Fakaofo", "(UTC+13:00) Pacific/Fakaofo Tokelau", 344},
    {"Pacific/Tongatapu", "(UTC+13:00) Pacific/Tongatapu Tonga", 348},
    // UTC+14:00
    {"Pacific/Kiritimati", "(UTC+14:00) Pacific/Kiritimati Line Islands", 206},
    // Fixed offsets without daylight saving; the name's sign is reversed (Etc/GMT+5 is UTC-05:00)
    {"Etc/GMT+12", "(UTC-12:00) Generic Time Zone w/o Daylight Saving Time", 500},
    {"Etc/GMT+11", "(UTC-11:00) Generic Time Zone w/o Daylight Saving Time", 501},
    {"Etc/GMT+10", "(UTC-10:00) Generic Time Zone w/o Daylight Saving Time", 502},
    {"Etc/GMT+9", "(UTC-09:00) Generic Time Zone w/o Daylight Saving Time", 503},
    {"Etc/GMT+8", "(UTC-08:00) Generic Time Zone w/o Daylight Saving Time", 504},
    {"Etc/GMT+7", "(UTC-07:00) Generic Time Zone w/o Daylight Saving Time", 505},
    {"Etc/GMT+6", "(UTC-06:00) Generic Time Zone w/o Daylight Saving Time", 506},
    {"Etc/GMT+5", "(UTC-05:00) Generic Time Zone w/o Daylight Saving Time", 507},
    {"Etc/GMT+4", "(UTC-04:00) Generic Time Zone w/o Daylight Saving Time", 508},
    {"Etc/GMT+3", "(UTC-03:00) Generic Time Zone w/o Daylight Saving Time", 509},
    {"Etc/GMT+2", "(UTC-02:00) Generic Time Zone w/o Daylight Saving Time", 510},
    {"Etc/GMT+1", "(UTC-01:00) Generic Time Zone w/o Daylight Saving Time", 511},
    {"Etc/GMT", "(UTC+00:00) Generic Time Zone w/o Daylight Saving Time", 512},
    {"Etc/GMT-1", "(UTC+01:00) Generic Time Zone w/o Daylight Saving Time", 513},
    {"Etc/GMT-2", "(UTC+02:00) Generic Time Zone w/o Daylight Saving Time", 514},
    {"Etc/GMT-3", "(UTC+03:00) Generic Time Zone w/o Daylight Saving Time", 515},
    {"Etc/GMT-4", "(UTC+04:00) Generic Time Zone w/o Daylight Saving Time", 516},
    {"Etc/GMT-5", "(UTC+05:00) Generic Time Zone w/o Daylight Saving Time", 517},
    {"Etc/GMT-6", "(UTC+06:00) Generic Time Zone w/o Daylight Saving Time", 518},
    {"Etc/GMT-7", "(UTC+07:00) Generic Time Zone w/o Daylight Saving Time", 519},
    {"Etc/GMT-8", "(UTC+08:00) Generic Time Zone w/o Daylight Saving Time", 520},
    {"Etc/GMT-9", "(UTC+09:00) Generic Time Zone w/o Daylight Saving Time", 521},
    {"Etc/GMT-10", "(UTC+10:00) Generic Time Zone w/o Daylight Saving Time", 522},
    {"Etc/GMT-11", "(UTC+11:00) Generic Time Zone w/o Daylight Saving Time", 523},
    {"Etc/GMT-12", "(UTC+12:00) Generic Time Zone w/o Daylight Saving Time", 524},
    // UTC
    {"UTC", "(UTC+00:00) Coordinated Universal Time", 0},
};
// clang-format on
static_assert(std::size(ZoneRows) == TimeZoneCount);

// A label reads "(UTC+HH:MM) " and a comment, for most zones with the zone's name and a blank
// before the comment. The file keeps only what a label adds to its row: the offset in quarter
// hours, whether the name is repeated, and the comment; the labels are written out in full, once,
// at the first look at one, into memory that a process never asking for a label never touches.
constexpr std::string_view OffsetText(std::string_view label)
{
    // Twelve characters counts the blank after the closing parenthesis, so whatever follows starts
    // directly with the zone's name or the comment. substr shortens its result when the label is
    // shorter than twelve, so such a label does not throw here; the comparison in FitsPackedZone
    // rejects it instead.
    return label.substr(0, 12);  // "(UTC+HH:MM) "
}

// Does no range check: 'A' would give 17. That is good enough because FitsPackedZone writes the
// offset out again from the computed number and compares it with the original text, and a row with
// something other than a digit there cannot match.
constexpr int Digit(char c)
{
    // The language guarantees that '0' to '9' are consecutive, so the difference is the digit's
    // value: '7' - '0' is 7.
    return c - '0';
}

// Reads the offset from fixed positions: index 4 is the sign, 5 and 6 are the hours, 8 and 9 the
// minutes. The label must have at least ten characters. "(UTC+05:45) " gives (0 * 10 + 5) * 60 + 4
// * 10 + 5 = 345.
constexpr int OffsetMinutes(std::string_view label)
{
    // Computed without the sign first, hours and minutes together, so that the sign can be applied
    // to the total once.
    int const minutes =
        (Digit(label[5]) * 10 + Digit(label[6])) * 60 + Digit(label[8]) * 10 + Digit(label[9]);
    // The sign covers the minutes as well as the hours: "(UTC-09:30) " is -(540 + 30) = -570.
    // Negating the hours alone would give -510, which is UTC-08:30.
    return label[4] == '-' ? -minutes : minutes;
}

// "(UTC+HH:MM) " for an offset of `quarters` quarter hours.
constexpr std::array<char, 12> OffsetLabel(int quarters)
{
    // Works on the magnitude, because division and remainder of a negative number would produce
    // negative digits below. For -38 quarters this is 570 minutes.
    int const minutes = quarters < 0 ? -quarters * 15 : quarters * 15;
    // Exactly twelve characters and no NUL, so users must pass the size along with data(). With
    // 570 minutes the digits are 570 / 600 = 0, 570 / 60 % 10 = 9, 570 % 60 / 10 = 3 and 570 % 10
    // = 0, giving "(UTC-09:30) ". The last digit needs no % 60, since whole hours are multiples of
    // ten minutes. Zero takes the plus sign, as the table writes it in "(UTC+00:00) ".
    return {'(',
            'U',
            'T',
            'C',
            quarters < 0 ? '-' : '+',
            static_cast<char>('0' + minutes / 600),
            static_cast<char>('0' + minutes / 60 % 10),
            ':',
            static_cast<char>('0' + minutes % 60 / 10),
            static_cast<char>('0' + minutes % 10),
            ')',
            ' '};
}

// Tells whether the text after the offset is the zone's name followed by a blank. True for
// "(UTC-11:00) Pacific/Niue ", where nothing but the blank follows the name; false for the Etc/GMT
// zones and UTC, whose labels go straight from the offset to the comment. The answer decides where
// Comment starts and whether TheLabels writes the name again, so both depend on the same test.
constexpr bool RepeatsName(TimeZoneEntry const& row)
{
    // The offset text is a prefix of the label, so its size is a valid starting position and
    // substr cannot throw, even for a short label.
    std::string_view const rest = row.uiLabel.substr(OffsetText(row.uiLabel).size());
    // The strict "greater than" comes first because the last test reads the character just after
    // the name; with equal sizes that index would lie past the end of the view. Requiring a blank
    // there keeps a longer word that merely begins with the name from counting as a repetition.
    return rest.size() > row.zoneName.size() &&
           rest.substr(0, row.zoneName.size()) == row.zoneName && rest[row.zoneName.size()] == ' ';
}

// What remains of a label once the offset and a repeated name with its blank are removed: "Midway
// Islands" for Pacific/Midway, the whole of "Coordinated Universal Time" for UTC. It can be empty,
// as for Pacific/Niue, Europe/Berlin and Asia/Kathmandu. The view points into the row's literal,
// which is why it is used during packing and not stored.
constexpr std::string_view Comment(TimeZoneEntry const& row)
{
    std::string_view const rest = row.uiLabel.substr(OffsetText(row.uiLabel).size());
    // RepeatsName has already established that the rest is longer than the name, so skipping the
    // name and one blank ends at most at the end of the view, where substr returns an empty view
    // and does not throw.
    return RepeatsName(row) ? rest.substr(row.zoneName.size() + 1) : rest;
}

// Per zone where its texts lie in the block of names and comments. Offsets instead of views: no
// relocation for the loader to apply at start-up (each would cost more room than the pointer it
// fixes).
struct PackedZone
{
    // Position of the name's first character in PackedCatalogue::text. Sixteen bits reach position
    // 65535, a limit FitsPackedZone enforces through the size of the whole block.
    std::uint16_t nameAt;  // the name; its comment follows its NUL, unless shared
    // Length without the NUL. Besides giving NameAt its view without a scan, it locates the
    // comment, which begins at nameAt + nameSize + 1.
    std::uint8_t nameSize;
    // Comments have no NUL of their own in the block, since the next zone's name follows at once,
    // so this size is what ends them. It is filled in for a shared comment too, where it equals
    // the size in the row before, and is 0 for an empty comment.
    std::uint8_t commentSize;
    // Wider than a byte because the identifiers run up to 524 (Etc/GMT-12). No row uses a negative
    // one, which leaves -1 free for the terminator of TimeZoneAt.
    std::int16_t id;
    // Quarter hours make the offset fit a signed byte: the table runs from -48 (UTC-12:00) to 56
    // (UTC+14:00), while the same range in minutes, -720 to 840, would not fit. They are also fine
    // enough for offsets such as +05:45 (23) and +12:45 (51).
    std::int8_t offsetQuarters;
    // Set when the label has the zone's name and a blank between offset and comment, so the name
    // is taken from the block again and not stored twice.
    std::uint8_t repeatsName : 1;
    std::uint8_t sharesComment : 1;  // the comment is the row before's, kept once
};

// Whether row `i` has the comment of the row before it (the fixed-offset zones share one).
constexpr bool SharesComment(std::size_t i)
{
    // The test for i > 0 must come first: row 0 has no row before it. Comparing neighbours alone
    // is enough for a run of equal comments: Etc/GMT+12 stores the text, and the 24 fixed-offset
    // zones after it each match their predecessor. Equal comments in rows that are not adjacent
    // would be stored separately, because TheLabels remembers just the latest stored comment.
    return i > 0 && Comment(ZoneRows[i]) == Comment(ZoneRows[i - 1]);
}

// Gives the exact length of the text block, which becomes an array bound, so it must count the
// same pieces that Pack appends: the name, one NUL, and the comment unless it is shared.
// Pacific/Midway takes 14 + 1 + 14 = 29 characters, so the next name, Pacific/Niue, starts at 29;
// with its empty comment it takes 13, and the third name starts at 42.
constexpr std::size_t CatalogueTextSize()
{
    std::size_t size = 0;
    // Runs over indices and not over the rows themselves, because SharesComment needs the position
    // in order to look at the row before.
    for (std::size_t i = 0; i < TimeZoneCount; ++i)
        size +=
            ZoneRows[i].zoneName.size() + 1 + (SharesComment(i) ? 0 : Comment(ZoneRows[i]).size());
    return size;
}

// Gives the exact length of all labels written out in full, each with a NUL. Unlike
// CatalogueTextSize it makes no allowance for shared comments, since each finished label needs its
// own copy. TheLabels must write exactly this many characters: the first label takes 12 + 14 + 1 +
// 14 + 1 = 42, the second 12 + 12 + 1 + 0 + 1 = 26.
constexpr std::size_t LabelTextSize()
{
    std::size_t size = 0;
    // Takes the sizes from the labels as written in the table. They hold for the labels assembled
    // later because those are put together from the same offset, name, blank and comment.
    for (TimeZoneEntry const& row : ZoneRows)
        size += row.uiLabel.size() + 1;
    return size;
}

// The catalogue in the form the library keeps: one block of characters and one small row per zone
// pointing into it by position. Pack fills both together; a row's positions mean nothing without
// the block from the same run.
struct PackedCatalogue
{
    // Every name, each followed by a NUL (callers may hand data() to C interfaces), and its
    // comment.
    std::array<char, CatalogueTextSize()> text;
    // In the same order as ZoneRows, so an index here is the index in display order that
    // TimeZoneAt, FindTimeZone and Labels::at use. The order also matters to shared comments,
    // which refer to the row before; sorting these rows on their own would attach wrong comments.
    std::array<PackedZone, TimeZoneCount> zones;
};

// Copies the piece to position `at` and returns the position just after it, so that calls can be
// chained. It adds no NUL and an empty piece leaves the position unchanged. There is no bounds
// check, but Pack is evaluated at compile time for Catalogue, where a write past the array is an
// error that stops the build.
constexpr std::size_t AppendText(std::array<char, CatalogueTextSize()>& text, std::size_t at,
                                 std::string_view piece)
{
    for (char const c : piece)
        text[at++] = c;
    return at;
}

// Turns the rows into the packed form in one pass, with `at` as the next free position in the
// block. For each row it records the position, then appends name, NUL and comment in that order;
// NameAt and TheLabels find the texts by relying on this layout.
constexpr PackedCatalogue Pack()
{
    // The braces set all members to zero. Before C++20 a constexpr function may not declare a
    // variable without initialising it.
    PackedCatalogue catalogue{};
    // Advances by exactly the amounts that CatalogueTextSize adds up, so it ends at the size of
    // the block.
    std::size_t at = 0;
    for (std::size_t i = 0; i < TimeZoneCount; ++i) {
        TimeZoneEntry const& row = ZoneRows[i];
        // Must come before the texts are appended, while `at` is still the start of the name. The
        // values are matched to PackedZone's members by position, so reordering the members means
        // reordering this list. The casts would cut off a value that is too large without a word;
        // FitsPackedZone is what rules that out. The division by 15 turns -570 minutes into -38
        // quarters and 345 into 23.
        catalogue.zones[i] = {static_cast<std::uint16_t>(at),
                              static_cast<std::uint8_t>(row.zoneName.size()),
                              static_cast<std::uint8_t>(Comment(row).size()),
                              static_cast<std::int16_t>(row.id),
                              static_cast<std::int8_t>(OffsetMinutes(row.uiLabel) / 15),
                              RepeatsName(row),
                              SharesComment(i)};
        // The name goes first because nameAt, recorded just above, refers to this position.
        at = AppendText(catalogue.text, at, row.zoneName);
        // Besides ending the name for C interfaces, the step over this character puts the comment
        // at nameSize + 1 after the start of the name, which is where TheLabels looks for it.
        catalogue.text[at++] = '\0';
        // Uses the same condition as CatalogueTextSize. If the two differed, the block would be
        // either too small for the texts or left with unused room at its end.
        if (!SharesComment(i))
            at = AppendText(catalogue.text, at, Comment(row));
    }
    // By now the block is full: the last piece appended is the comment of the UTC row, which
    // differs from the comment before it and so is stored.
    return catalogue;
}

// What the packed row can hold, checked where it is packed: every offset, size and id fits, and
// every label is the offset, perhaps the name, and the comment, as the unpacking writes it.
constexpr bool FitsPackedZone()
{
    // Goes through the source rows and not the packed ones, because a value that had already been
    // cast to a narrower type could look valid.
    for (TimeZoneEntry const& row : ZoneRows) {
        // Integer division drops any remainder, so an offset that is not a multiple of 15 minutes
        // changes here: +05:40 is 340 minutes, which gives 22 quarters, or 05:30. The text
        // comparison below then notices the difference.
        int const quarters = OffsetMinutes(row.uiLabel) / 15;
        // Kept in a variable so that the view made from its data() and size() below has storage to
        // refer to.
        auto const offset = OffsetLabel(quarters);
        // The numeric limits match the types of PackedZone's members, so widening or narrowing a
        // member means changing its limit here. The last condition is a round trip: the offset
        // rebuilt from the quarter hours must equal the original twelve characters. That rejects a
        // malformed offset, one that is not a whole number of quarter hours, and also "(UTC-00:00)
        // ", which would be written back with a plus sign.
        if (row.zoneName.size() > UINT8_MAX || Comment(row).size() > UINT8_MAX ||
            row.id < INT16_MIN || row.id > INT16_MAX || quarters < INT8_MIN ||
            quarters > INT8_MAX ||
            OffsetText(row.uiLabel) != std::string_view(offset.data(), offset.size()))
            return false;
    }
    // Positions in both blocks are stored in sixteen bits. A block of 65536 characters has
    // positions 0 to 65535, so the start of each name and of each label can be represented.
    return CatalogueTextSize() <= UINT16_MAX + 1 && LabelTextSize() <= UINT16_MAX + 1;
}
// Makes the limits a condition of building: a new or changed row that cannot be packed without
// loss stops compilation here, before its values are cut off in Pack. A new row also has to be
// counted in TimeZoneCount, which the assertion after the table checks.
static_assert(FitsPackedZone());

// Built at compile time: read-only data, no start-up code.
constexpr PackedCatalogue Catalogue = Pack();

// The labels written out, each followed by a NUL, and where each begins.
struct Labels
{
    // Sized for all labels at once, so writing them needs no allocation and the characters never
    // move; the views that LabelAt hands out depend on that.
    std::array<char, LabelTextSize()> text;
    // One entry more than there are zones: the additional one holds the end of the last label, so
    // that its length is found in the same way as the others'.
    std::array<std::uint16_t, TimeZoneCount + 1> at;  // label i is text[at[i]] to text[at[i+1]-1]
};

// Returns the written-out labels, writing them on the first call. Several threads may arrive
// together: one does the writing while the others wait in call_once, and later calls find the flag
// set and go straight to the return. Afterwards the labels are only read, so readers need no lock.
// LabelAt is the way in; looking up a name alone does not come here.
Labels const& TheLabels()
{
    // Static storage starts out as zeros and lasts until the program ends. The type has no
    // constructor or destructor that does any work, so views into it are not invalidated by
    // shutdown order.
    static Labels labels;
    // once_flag has a constexpr constructor, so the flag is ready before any code runs and the
    // function can be called even while other static objects are being initialised.
    static std::once_flag written;
    // The lambda needs no capture because both objects it writes to are static or local to itself.
    // Its completion happens before call_once returns in any other thread, so those threads see
    // the finished text and positions.
    std::call_once(written, [] {
        // The number of characters written so far, and so the start of the next label. It is
        // advanced by `put` and by the NUL.
        std::size_t at = 0;
        // Declared outside the loop because it has to survive from one row to the next: a row that
        // shares its comment uses the pointer left by the last row that stored one. The null value
        // is not copied from, since row 0 cannot share and sets it.
        char const* comment = nullptr;
        // The rows must be visited in ascending order, both for the carried comment and because a
        // label's end is derived from the start of the next one.
        for (std::size_t i = 0; i < TimeZoneCount; ++i) {
            PackedZone const& zone = Catalogue.zones[i];
            // Recorded before anything of this label is written, while `at` is still the end of
            // the previous label: 0 for the first, 42 for the second, 68 for the third.
            labels.at[i] = static_cast<std::uint16_t>(at);
            // Rebuilt from the quarter hours; FitsPackedZone has compared this very text with the
            // table's for each row.
            auto const offset = OffsetLabel(zone.offsetQuarters);
            // Captures by reference, so the position it advances is the `at` of the enclosing
            // lambda, and successive calls write one piece directly after the other. It takes a
            // size and does not look for a NUL, because neither the offset text nor a stored
            // comment has one.
            auto const put = [&](char const* from, std::size_t size) {
                std::copy(from, from + size, labels.text.data() + at);
                at += size;
            };
            // Serves twice: as the source of a repeated name and as the starting point for finding
            // the comment. It is needed even for a row that does not repeat its name.
            char const* const name = Catalogue.text.data() + zone.nameAt;
            // The order of the pieces reproduces the table's label. For Pacific/Midway the offset
            // fills 0 to 11, the name 12 to 25, the blank 26, the comment 27 to 40 and the NUL 41.
            put(offset.data(), offset.size());
            // The blank belongs to the name and is written even when the comment is empty, so the
            // label of Pacific/Niue ends in a blank, exactly as in the table. Leaving it out would
            // make the text shorter than LabelTextSize has counted.
            if (zone.repeatsName) {
                put(name, zone.nameSize);
                put(" ", 1);
            }
            // Moves to this row's own comment, one past the NUL that ends the name. A sharing row
            // has no comment after its NUL, where the next zone's name begins, so it must keep the
            // earlier pointer: Etc/GMT+12 sets it and Etc/GMT+11 to Etc/GMT-12 all copy from
            // there.
            if (!zone.sharesComment)
                comment = name + zone.nameSize + 1;
            // The size comes from the current row even if the pointer does not; both describe the
            // same text, because sharing requires equal comments. A size of 0 copies nothing.
            put(comment, zone.commentSize);
            // Lets the label be used as a C string. LabelAt subtracts this character from the
            // length.
            labels.text[at++] = '\0';
        }
        // After the loop `at` is the end of the last label, including its NUL. Stored as the
        // additional entry, it spares LabelAt a special case for UTC, the last zone.
        labels.at[TimeZoneCount] = static_cast<std::uint16_t>(at);
    });
    // Reached only once the labels are complete, whether this thread wrote them or waited for
    // another. The reference stays valid because the object is static.
    return labels;
}

// The index of the zone with identifier `id`, TimeZoneCount when none has it. A linear search:
// the identifiers are unique, so the first match is the only one.
std::size_t FindTimeZone(int id)
{
    // Searches the packed rows directly, so finding an identifier reads neither the names nor the
    // labels.
    auto const zones = Catalogue.zones.begin();
    // The end of the range is the first row plus TimeZoneCount, so a miss yields exactly that
    // count as the index. Identifier 360 gives 0 and identifier 0 gives 430, the UTC row; -1
    // matches nothing and gives 431. The stored identifier is widened to int for the comparison,
    // not the argument narrowed, so 65896 (65536 + 360) is not mistaken for 360.
    auto const found = std::find_if(zones, zones + TimeZoneCount,
                                    [id](PackedZone const& zone) { return zone.id == id; });
    // The distance cannot be negative, since `found` lies between the first row and the end, so
    // the cast to an unsigned type does not change it.
    return static_cast<std::size_t>(found - zones);
}

// Requires index < TimeZoneCount and does not check it; its callers test the index first. It reads
// constant data alone, so asking for a name does not cause the labels to be written.
std::string_view NameAt(std::size_t index)
{
    PackedZone const& zone = Catalogue.zones[index];
    // The size leaves out the NUL, which is still there directly after the view's last character.
    return {Catalogue.text.data() + zone.nameAt, zone.nameSize};
}

// Has the same unchecked requirement as NameAt, index < TimeZoneCount. The first call in the
// process pays for writing out all the labels, not just the one asked for.
std::string_view LabelAt(std::size_t index)
{
    Labels const& labels = TheLabels();
    // The length is the distance to the next label less its NUL: for index 1 it is 68 - 42 - 1 =
    // 25, the size of "(UTC-11:00) Pacific/Niue ". Index + 1 is within the array for the last zone
    // too, thanks to the additional entry.
    return {labels.text.data() + labels.at[index],
            static_cast<std::size_t>(labels.at[index + 1] - labels.at[index] - 1)};
}

}  // namespace

// Puts name, label and identifier together from the packed row and the written labels. The range
// test comes first because NameAt and LabelAt do not check the index; it also means that asking
// for the terminator does not cause the labels to be written.
TimeZoneEntry TimeZoneAt(std::size_t index)
{
    // The terminator's views stay empty with null data, so that a miss cannot be mistaken for a
    // zone.
    if (index >= TimeZoneCount)
        return {{}, {}, -1};
    // Fetches the label whether or not the caller looks at it, so the first call with a valid
    // index writes out all labels. The views refer to static storage, so the returned entry can be
    // copied and kept.
    return {NameAt(index), LabelAt(index), Catalogue.zones[index].id};
}

// Returns the zone's name for an identifier. Zero is a real identifier, that of UTC, so a caller
// cannot use it to mean "no zone"; an unknown identifier is recognised by the empty result, as
// none of the names is empty.
std::string_view GetTZfromID(int id)
{
    std::size_t const index = FindTimeZone(id);
    // The comparison has to come before NameAt, which would otherwise read past the last row on a
    // miss. The default view is empty and its data() is null, unlike a found name, so it must not
    // be passed on as a C string.
    return index < TimeZoneCount ? NameAt(index) : std::string_view{};
}

// Returns the display label for an identifier, with the same search and the same empty result on a
// miss as GetTZfromID. The difference lies in the cost and the storage: a hit goes through
// TheLabels and may have to write or wait for the labels, whereas a name comes straight from the
// constant block.
std::string_view GetTZUIfromID(int id)
{
    std::size_t const index = FindTimeZone(id);
    // On a miss LabelAt is not evaluated, so an unknown identifier does not cause the labels to be
    // written. A found label has at least its twelve offset characters, so an empty result can
    // only mean a miss.
    return index < TimeZoneCount ? LabelAt(index) : std::string_view{};
}

}  // namespace Orva::Ipc
