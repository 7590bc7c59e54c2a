// Calling codes and the time zones offered before any search; plain data for the interface.
'use strict';

const COUNTRY_CODES = (() => {
  const rows =
    "1:US,CA:United States and Canada|7:RU,KZ:Russia and Kazakhstan|20:EG:Egypt|27:ZA:South Africa|"
    + "30:GR:Greece|31:NL:Netherlands|32:BE:Belgium|33:FR:France|34:ES:Spain|36:HU:Hungary|39:IT:Italy|"
    + "40:RO:Romania|41:CH:Switzerland|43:AT:Austria|44:GB:United Kingdom|45:DK:Denmark|46:SE:Sweden|"
    + "47:NO:Norway|48:PL:Poland|49:DE:Germany|51:PE:Peru|52:MX:Mexico|53:CU:Cuba|54:AR:Argentina|"
    + "55:BR:Brazil|56:CL:Chile|57:CO:Colombia|58:VE:Venezuela|60:MY:Malaysia|61:AU:Australia|"
    + "62:ID:Indonesia|63:PH:Philippines|64:NZ:New Zealand|65:SG:Singapore|66:TH:Thailand|81:JP:Japan|"
    + "82:KR:South Korea|84:VN:Vietnam|86:CN:China|90:TR:Turkey|91:IN:India|92:PK:Pakistan|"
    + "93:AF:Afghanistan|94:LK:Sri Lanka|95:MM:Myanmar|98:IR:Iran|211:SS:South Sudan|212:MA:Morocco|"
    + "213:DZ:Algeria|216:TN:Tunisia|218:LY:Libya|220:GM:Gambia|221:SN:Senegal|222:MR:Mauritania|"
    + "223:ML:Mali|224:GN:Guinea|225:CI:Ivory Coast|226:BF:Burkina Faso|227:NE:Niger|228:TG:Togo|"
    + "229:BJ:Benin|230:MU:Mauritius|231:LR:Liberia|232:SL:Sierra Leone|233:GH:Ghana|234:NG:Nigeria|"
    + "235:TD:Chad|236:CF:Central African Republic|237:CM:Cameroon|238:CV:Cape Verde|"
    + "239:ST:Sao Tome and Principe|240:GQ:Equatorial Guinea|241:GA:Gabon|242:CG:Republic of the Congo|"
    + "243:CD:DR Congo|244:AO:Angola|245:GW:Guinea-Bissau|246:IO:British Indian Ocean Territory|"
    + "248:SC:Seychelles|249:SD:Sudan|250:RW:Rwanda|251:ET:Ethiopia|252:SO:Somalia|253:DJ:Djibouti|"
    + "254:KE:Kenya|255:TZ:Tanzania|256:UG:Uganda|257:BI:Burundi|258:MZ:Mozambique|260:ZM:Zambia|"
    + "261:MG:Madagascar|262:RE:Reunion|263:ZW:Zimbabwe|264:NA:Namibia|265:MW:Malawi|266:LS:Lesotho|"
    + "267:BW:Botswana|268:SZ:Eswatini|269:KM:Comoros|290:SH:Saint Helena|291:ER:Eritrea|297:AW:Aruba|"
    + "298:FO:Faroe Islands|299:GL:Greenland|350:GI:Gibraltar|351:PT:Portugal|352:LU:Luxembourg|"
    + "353:IE:Ireland|354:IS:Iceland|355:AL:Albania|356:MT:Malta|357:CY:Cyprus|358:FI:Finland|"
    + "359:BG:Bulgaria|370:LT:Lithuania|371:LV:Latvia|372:EE:Estonia|373:MD:Moldova|374:AM:Armenia|"
    + "375:BY:Belarus|376:AD:Andorra|377:MC:Monaco|378:SM:San Marino|380:UA:Ukraine|381:RS:Serbia|"
    + "382:ME:Montenegro|383:XK:Kosovo|385:HR:Croatia|386:SI:Slovenia|387:BA:Bosnia and Herzegovina|"
    + "389:MK:North Macedonia|420:CZ:Czechia|421:SK:Slovakia|423:LI:Liechtenstein|500:FK:Falkland Islands|"
    + "501:BZ:Belize|502:GT:Guatemala|503:SV:El Salvador|504:HN:Honduras|505:NI:Nicaragua|"
    + "506:CR:Costa Rica|507:PA:Panama|508:PM:Saint Pierre and Miquelon|509:HT:Haiti|590:GP:Guadeloupe|"
    + "591:BO:Bolivia|592:GY:Guyana|593:EC:Ecuador|594:GF:French Guiana|595:PY:Paraguay|596:MQ:Martinique|"
    + "597:SR:Suriname|598:UY:Uruguay|599:CW:Curacao|670:TL:Timor-Leste|672:NF:Norfolk Island|"
    + "673:BN:Brunei|674:NR:Nauru|675:PG:Papua New Guinea|676:TO:Tonga|677:SB:Solomon Islands|"
    + "678:VU:Vanuatu|679:FJ:Fiji|680:PW:Palau|681:WF:Wallis and Futuna|682:CK:Cook Islands|683:NU:Niue|"
    + "685:WS:Samoa|686:KI:Kiribati|687:NC:New Caledonia|688:TV:Tuvalu|689:PF:French Polynesia|"
    + "690:TK:Tokelau|691:FM:Micronesia|692:MH:Marshall Islands|850:KP:North Korea|852:HK:Hong Kong|"
    + "853:MO:Macau|855:KH:Cambodia|856:LA:Laos|880:BD:Bangladesh|886:TW:Taiwan|960:MV:Maldives|"
    + "961:LB:Lebanon|962:JO:Jordan|963:SY:Syria|964:IQ:Iraq|965:KW:Kuwait|966:SA:Saudi Arabia|"
    + "967:YE:Yemen|968:OM:Oman|970:PS:Palestine|971:AE:United Arab Emirates|972:IL:Israel|973:BH:Bahrain|"
    + "974:QA:Qatar|975:BT:Bhutan|976:MN:Mongolia|977:NP:Nepal|992:TJ:Tajikistan|993:TM:Turkmenistan|"
    + "994:AZ:Azerbaijan|995:GE:Georgia|996:KG:Kyrgyzstan|998:UZ:Uzbekistan";
  const map = {};
  for (const row of rows.split('|')) {
    const [code, countries, name] = row.split(':');
    map[code] = { flags: countries.split(','), name };
  }
  return map;
})();

// Two regional-indicator symbols spell the flag of a two-letter country code.
function flagEmoji(country) {
  return String.fromCodePoint(...[...String(country).toUpperCase()].map((c) => c.charCodeAt(0) + 127397));
}

const COMMON_ZONES = [
  ["Pacific/Pago_Pago", "American Samoa"],
  ["Pacific/Honolulu", "Hawaii"],
  ["America/Anchorage", "Alaska"],
  ["America/Los_Angeles", "Los Angeles, San Francisco, Vancouver", "California Pacific Seattle"],
  ["America/Phoenix", "Phoenix", "Arizona"],
  ["America/Denver", "Denver, Salt Lake City", "Mountain"],
  ["America/Chicago", "Chicago, Dallas, Winnipeg", "Central Texas"],
  ["America/Mexico_City", "Mexico City"],
  ["America/New_York", "New York, Toronto, Miami", "Eastern Boston Washington Montreal"],
  ["America/Bogota", "Bogota, Lima", "Colombia Peru"],
  ["America/Halifax", "Halifax", "Atlantic Nova Scotia"],
  ["America/Santiago", "Santiago", "Chile"],
  ["America/St_Johns", "St. John's", "Newfoundland"],
  ["America/Sao_Paulo", "Sao Paulo, Rio de Janeiro", "Brazil"],
  ["America/Argentina/Buenos_Aires", "Buenos Aires", "Argentina"],
  ["Atlantic/Azores", "Azores"],
  ["UTC", "UTC", "Universal Coordinated"],
  ["Europe/London", "London, Dublin, Lisbon", "United Kingdom UK Ireland Portugal"],
  ["Africa/Lagos", "Lagos, Algiers", "Nigeria Algeria"],
  ["Europe/Paris", "Paris, Berlin, Madrid, Rome, Amsterdam", "France Germany Spain Italy Netherlands Europe"],
  ["Africa/Johannesburg", "Johannesburg, Cape Town", "South Africa"],
  ["Africa/Cairo", "Cairo", "Egypt"],
  ["Asia/Jerusalem", "Jerusalem, Tel Aviv", "Israel"],
  ["Europe/Athens", "Athens, Helsinki, Kyiv", "Greece Finland Ukraine"],
  ["Europe/Moscow", "Moscow", "Russia"],
  ["Europe/Istanbul", "Istanbul", "Turkey"],
  ["Asia/Riyadh", "Riyadh, Doha, Kuwait", "Saudi Arabia Qatar"],
  ["Africa/Nairobi", "Nairobi", "Kenya"],
  ["Asia/Tehran", "Tehran", "Iran"],
  ["Asia/Dubai", "Dubai, Abu Dhabi", "United Arab Emirates UAE"],
  ["Asia/Kabul", "Kabul", "Afghanistan"],
  ["Asia/Karachi", "Karachi", "Pakistan"],
  ["Asia/Kolkata", "Mumbai, Delhi, Bangalore", "India Kolkata"],
  ["Asia/Kathmandu", "Kathmandu", "Nepal"],
  ["Asia/Dhaka", "Dhaka", "Bangladesh"],
  ["Asia/Bangkok", "Bangkok, Hanoi, Jakarta", "Thailand Vietnam Indonesia"],
  ["Asia/Singapore", "Singapore, Kuala Lumpur, Hong Kong", "Malaysia"],
  ["Asia/Shanghai", "Beijing, Shanghai", "China"],
  ["Australia/Perth", "Perth", "Western Australia"],
  ["Asia/Tokyo", "Tokyo, Seoul", "Japan Korea"],
  ["Australia/Darwin", "Darwin", "Northern Territory"],
  ["Australia/Adelaide", "Adelaide", "South Australia"],
  ["Australia/Brisbane", "Brisbane", "Queensland"],
  ["Australia/Sydney", "Sydney, Melbourne", "New South Wales Victoria Australia"],
  ["Pacific/Noumea", "Noumea, Solomon Islands", "New Caledonia"],
  ["Pacific/Fiji", "Fiji"],
  ["Pacific/Auckland", "Auckland, Wellington", "New Zealand NZ"],
  ["Pacific/Tongatapu", "Tonga"],
];
