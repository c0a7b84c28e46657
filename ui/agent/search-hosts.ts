// The fixed addresses of the hosted search services. SearXNG has none: its address is the writer's.
export const BOCHA_API_BASE = 'https://api.bochaai.com';
export const QINIU_AI_API_BASE = 'https://api.qnaigc.com';
export const METASO_API_BASE = 'https://metaso.cn';
export const TAVILY_API_BASE = 'https://api.tavily.com';
export const SERPAPI_BASE = 'https://serpapi.com';
export const SEARXNG_EXAMPLE_URL = 'https://searx.example.org';
